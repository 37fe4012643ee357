// Entry point of the scanner (being built).
int main() { return 2; }
