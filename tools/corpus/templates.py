"""Source fragments for the generated corpus programs.

Every program is plain, inert C: the API groups below are only *referenced*
(their addresses are stored into a volatile sink from a function that runs
behind a condition that is never true), and the strings and blobs are data.
Nothing here implements what the names suggest; the point is that the
compiled files carry the same static traits (imports, strings, entropy,
layout) as the software they stand for.
"""

HEADERS = """\
#include <winsock2.h>
#include <ws2tcpip.h>
#include <windows.h>
#include <tlhelp32.h>
#include <urlmon.h>
#include <shlobj.h>
#include <shlwapi.h>
#include <wincrypt.h>
#include <bcrypt.h>
#include <psapi.h>
#include <winsvc.h>
#include <commctrl.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
"""

LINK_LIBS = ["-lwininet", "-lurlmon", "-lws2_32", "-ladvapi32", "-lshell32", "-lcrypt32",
             "-lwinhttp", "-lbcrypt", "-lpsapi", "-lshlwapi", "-lgdi32", "-luser32", "-lole32",
             "-lversion", "-lcomctl32"]

# API groups: name -> functions whose addresses are referenced.
API_GROUPS = {
    # malicious-like traits
    "injection": ["OpenProcess", "VirtualAllocEx", "WriteProcessMemory", "CreateRemoteThread",
                  "QueueUserAPC", "SetThreadContext", "GetThreadContext", "ResumeThread",
                  "SuspendThread", "VirtualProtectEx", "CreateToolhelp32Snapshot",
                  "Process32First", "Process32Next", "OpenThread", "Thread32First"],
    "keylogging": ["SetWindowsHookExA", "GetAsyncKeyState", "GetKeyState", "GetForegroundWindow",
                   "GetWindowTextA", "CallNextHookEx", "MapVirtualKeyA", "GetKeyboardState",
                   "UnhookWindowsHookEx", "GetClipboardData", "OpenClipboard", "ToAscii"],
    "persistence": ["RegCreateKeyExA", "RegSetValueExA", "RegOpenKeyExA", "CreateServiceA",
                    "OpenSCManagerA", "StartServiceA", "CopyFileA", "SHGetFolderPathA",
                    "MoveFileExA", "SetFileAttributesA", "RegDeleteValueA"],
    "download_exec": ["URLDownloadToFileA", "InternetOpenA", "InternetOpenUrlA", "InternetReadFile",
                      "WinExec", "ShellExecuteA", "CreateProcessA", "HttpSendRequestA",
                      "InternetConnectA", "HttpOpenRequestA", "InternetCloseHandle"],
    "antidebug": ["IsDebuggerPresent", "CheckRemoteDebuggerPresent", "OutputDebugStringA",
                  "QueryPerformanceCounter", "GetTickCount", "FindWindowA", "Sleep",
                  "GetModuleHandleA", "SetUnhandledExceptionFilter", "GetProcAddress",
                  "LoadLibraryA"],
    "ransom": ["CryptAcquireContextA", "CryptEncrypt", "CryptGenKey", "CryptImportKey",
               "FindFirstFileA", "FindNextFileA", "DeleteFileA", "MoveFileA",
               "GetLogicalDrives", "GetDriveTypeA", "CryptDestroyKey"],
    "backdoor": ["WSAStartup", "socket", "connect", "send", "recv", "gethostbyname", "inet_addr",
                 "CreatePipe", "CreateProcessA", "PeekNamedPipe", "closesocket", "htons"],
    "stealer": ["CryptUnprotectData", "GetUserNameA", "GetComputerNameA", "SHGetFolderPathA",
                "FindFirstFileA", "ReadFile", "CopyFileA", "GetEnvironmentVariableA",
                "RegEnumKeyExA", "RegQueryValueExA"],
    "dynresolve": ["LoadLibraryA", "GetProcAddress", "VirtualAlloc", "VirtualProtect",
                   "GetModuleHandleA", "FreeLibrary"],
    "privilege": ["AdjustTokenPrivileges", "OpenProcessToken", "LookupPrivilegeValueA",
                  "ImpersonateLoggedOnUser", "DuplicateTokenEx"],
    # benign traits
    "fileio": ["CreateFileW", "ReadFile", "WriteFile", "GetFileSizeEx", "CloseHandle",
               "SetFilePointerEx", "FlushFileBuffers", "GetFileAttributesW", "CreateDirectoryW"],
    "gui": ["CreateWindowExW", "RegisterClassExW", "DefWindowProcW", "GetMessageW",
            "DispatchMessageW", "TranslateMessage", "MessageBoxW", "LoadIconW", "LoadCursorW",
            "BeginPaint", "EndPaint", "TextOutW", "ShowWindow", "UpdateWindow",
            "PostQuitMessage", "GetClientRect", "InvalidateRect", "SelectObject",
            "CreateFontW", "DeleteObject", "SetTextColor", "InitCommonControlsEx"],
    "settings": ["RegOpenKeyExW", "RegQueryValueExW", "RegCloseKey", "RegSetValueExW",
                 "RegCreateKeyExW", "GetPrivateProfileStringW", "WritePrivateProfileStringW"],
    "sysinfo": ["GetSystemTimeAsFileTime", "GetTickCount64", "GetSystemInfo",
                "GlobalMemoryStatusEx", "GetComputerNameW", "GetLocalTime",
                "GetTimeZoneInformation", "GetVersionExW", "GetNativeSystemInfo"],
    "shellpath": ["SHGetFolderPathW", "PathCombineW", "PathFileExistsW", "ShellExecuteW",
                  "PathRemoveFileSpecW", "SHCreateDirectoryExW", "GetModuleFileNameW"],
    "version": ["GetFileVersionInfoW", "GetFileVersionInfoSizeW", "VerQueryValueW"],
    "threads": ["CreateThread", "WaitForSingleObject", "InitializeCriticalSection",
                "EnterCriticalSection", "LeaveCriticalSection", "CreateEventW", "SetEvent",
                "WaitForMultipleObjects", "DeleteCriticalSection"],
    "http_update": ["WinHttpOpen", "WinHttpConnect", "WinHttpOpenRequest", "WinHttpSendRequest",
                    "WinHttpReceiveResponse", "WinHttpReadData", "WinHttpCloseHandle",
                    "WinHttpQueryHeaders"],
    "com": ["CoInitializeEx", "CoCreateInstance", "CoUninitialize", "CoTaskMemFree"],
    "console": ["GetStdHandle", "SetConsoleTextAttribute", "WriteConsoleW",
                "GetConsoleScreenBufferInfo", "SetConsoleCtrlHandler", "SetConsoleTitleW"],
    "hashing": ["BCryptOpenAlgorithmProvider", "BCryptCreateHash", "BCryptHashData",
                "BCryptFinishHash", "BCryptCloseAlgorithmProvider", "BCryptDestroyHash"],
    "service": ["StartServiceCtrlDispatcherW", "RegisterServiceCtrlHandlerW", "SetServiceStatus",
                "OpenSCManagerW", "OpenServiceW", "QueryServiceStatus", "CloseServiceHandle"],
    "procinfo": ["OpenProcess", "ReadProcessMemory", "CreateToolhelp32Snapshot",
                 "Process32FirstW", "Process32NextW", "EnumProcesses",
                 "GetProcessMemoryInfo", "IsDebuggerPresent", "DebugActiveProcess",
                 "WaitForDebugEvent", "ContinueDebugEvent"],
    "sockets": ["WSAStartup", "socket", "connect", "send", "recv", "getaddrinfo",
                "freeaddrinfo", "closesocket", "WSACleanup", "setsockopt", "select"],
    "dynload": ["LoadLibraryW", "LoadLibraryExW", "GetProcAddress", "FreeLibrary", "GetModuleHandleW",
                "VirtualAlloc", "VirtualFree", "VirtualProtect", "FlushInstructionCache"],
    "enumfiles": ["FindFirstFileW", "FindNextFileW", "FindClose", "GetFullPathNameW",
                  "GetLogicalDriveStringsW", "DeleteFileW", "MoveFileExW"],
    # benign groups that share names with the malicious-like ones: real tools
    # fetch over WinINet, read the clipboard, debug processes, start with
    # Windows, protect saved passwords, download updates and shut down.
    "inet_fetch": ["InternetOpenA", "InternetOpenUrlA", "InternetReadFile", "InternetCloseHandle",
                   "HttpQueryInfoA", "InternetCrackUrlA", "InternetConnectA", "HttpOpenRequestA",
                   "HttpSendRequestA"],
    "clipboard": ["OpenClipboard", "GetClipboardData", "SetClipboardData", "EmptyClipboard",
                  "CloseClipboard", "GetKeyState", "GetAsyncKeyState", "GetForegroundWindow",
                  "GetWindowTextW", "MapVirtualKeyW"],
    "debugger": ["OpenProcess", "ReadProcessMemory", "WriteProcessMemory", "VirtualQueryEx",
                 "VirtualAllocEx", "VirtualProtectEx", "DebugActiveProcess", "WaitForDebugEvent",
                 "ContinueDebugEvent", "GetThreadContext", "SetThreadContext", "SuspendThread",
                 "ResumeThread", "OpenThread", "CreateToolhelp32Snapshot", "Thread32First"],
    "autostart": ["RegOpenKeyExW", "RegSetValueExW", "RegDeleteValueW", "RegQueryValueExW",
                  "RegCloseKey", "CopyFileW", "SHGetFolderPathW", "CreateProcessW"],
    "protect": ["CryptProtectData", "CryptUnprotectData", "CryptAcquireContextW", "CryptGenRandom",
                "CryptReleaseContext", "CryptEncrypt", "CryptDecrypt"],
    "filedownload": ["URLDownloadToFileW", "ShellExecuteW", "CreateProcessW", "WaitForSingleObject",
                     "GetTempPathW", "MoveFileExW"],
    "shutdown": ["OpenProcessToken", "LookupPrivilegeValueW", "AdjustTokenPrivileges",
                 "ExitWindowsEx", "InitiateSystemShutdownExW"],
}

# Groups that need <wininet.h>, which cannot be included with <winhttp.h>.
WININET_GROUPS = {"download_exec", "inet_fetch"}


def wide_name(f):
    """The wide-character twin of an ANSI API name, or the name itself."""
    if f in ("Process32First", "Process32Next"):
        return f + "W"
    if len(f) > 2 and f.endswith("A") and f[-2].islower():
        return f[:-1] + "W"
    return f


def ansi_name(f):
    """The ANSI twin of a wide API name, or the name itself."""
    if f in ("Process32FirstW", "Process32NextW"):
        return f[:-1]
    if len(f) > 2 and f.endswith("W") and f[-2].islower():
        return f[:-1] + "A"
    return f

MAL_STRINGS = {
    "runkey": [r"Software\Microsoft\Windows\CurrentVersion\Run",
               r"Software\Microsoft\Windows\CurrentVersion\RunOnce",
               r"SOFTWARE\Microsoft\Windows NT\CurrentVersion\Winlogon",
               r"Software\Microsoft\Windows\CurrentVersion\Policies\Explorer\Run"],
    "powershell": ["powershell.exe -nop -w hidden -enc {b64}",
                   "powershell -ExecutionPolicy Bypass -WindowStyle Hidden -File {name}.ps1",
                   "cmd.exe /c start /b {name}.exe",
                   "cmd /c ping 127.0.0.1 -n 3 > nul & del /f /q \"%s\"",
                   "schtasks /create /sc minute /mo 5 /tn \"{name}\" /tr \"%APPDATA%\\{name}.exe\" /f",
                   "vssadmin delete shadows /all /quiet",
                   "bcdedit /set {{default}} recoveryenabled no",
                   "wmic shadowcopy delete",
                   "reg add HKCU\\Software\\Microsoft\\Windows\\CurrentVersion\\Run /v {name} /d \"%s\" /f",
                   "netsh advfirewall set allprofiles state off"],
    "urls": ["http://{ip}/{name}.exe", "http://{ip}:{port}/gate.php", "http://{dom}/panel/{name}.bin",
             "https://{dom}/{name}/update.dat", "http://{ip}/{name}/payload.dll",
             "{onion}.onion", "ftp://{ip}/{name}.zip"],
    "ips": ["{ip}", "{ip}:{port}", "{ip}:4444", "{ip}:1337"],
    "evasion": ["SbieDll.dll", "VBoxService.exe", "vmtoolsd.exe", "wireshark.exe", "ollydbg.exe",
                "x64dbg.exe", "procmon.exe", "VMware", "VBOX", "QEMU", "IDA Pro",
                "NtQueryInformationProcess", "NtUnmapViewOfSection", "ZwSetInformationThread",
                "\\\\.\\PhysicalDrive0"],
    "ransom": ["Your files have been encrypted!", "All your documents, photos and databases are locked.",
               "Send {amt} BTC to {btc} to get the decryption key.", "README_{name}.txt",
               ".{ext}", "DECRYPT_INSTRUCTIONS.html", "Do not try to recover files yourself."],
    "stealer": ["\\Google\\Chrome\\User Data\\Default\\Login Data",
                "\\Mozilla\\Firefox\\Profiles", "\\AppData\\Roaming\\Electrum\\wallets",
                "SELECT origin_url, username_value, password_value FROM logins",
                "\\Microsoft\\Credentials", "wallet.dat", "\\Telegram Desktop\\tdata",
                "Mozilla/5.0 (Windows NT 10.0; Win64; x64) AppleWebKit/537.36"],
    "keylog": ["[ENTER]", "[BACKSPACE]", "[TAB]", "[SHIFT]", "[CTRL]", "[CAPSLOCK]",
               "keys_{name}.log", "[%02d:%02d:%02d] %s"],
    "mutex": ["Global\\{hexid}", "Local\\{name}_{hexid}", "{hexid}-mtx"],
    "inject": ["explorer.exe", "svchost.exe", "notepad.exe", "rundll32.exe", "lsass.exe",
               "SeDebugPrivilege", "ntdll.dll", "kernel32.dll"],
}

BENIGN_STRINGS = {
    "help": ["Usage: {name} [options] <input> [output]", "  -h, --help      show this help and exit",
             "  -v, --verbose   print progress", "  -o FILE         write the result to FILE",
             "{name} version {ver}", "Copyright (c) {year} {vendor}. All rights reserved.",
             "Report bugs to support@{vdom}", "error: cannot open '%s'", "Processed %u files in %.2f s"],
    "config": [r"Software\{vendor}\{name}", "Settings", "WindowPlacement", "RecentFiles",
               "Language", "CheckForUpdates", "{name}.ini", "[General]", "LastDirectory"],
    "urls": ["https://www.{vdom}/docs/{name}", "https://updates.{vdom}/{name}/latest.json",
             "https://www.{vdom}/support", "https://{vdom}/privacy"],
    "gui": ["{name} - {vendor}", "&File", "&Edit", "&Help", "About {name}", "Open...",
            "Save &As...", "E&xit", "Are you sure you want to quit?", "Ready"],
    "formats": ["%s: %d bytes", "%-20s %10llu", "%04d-%02d-%02d %02d:%02d:%02d",
                "{{\"name\":\"%s\",\"size\":%u}}", "<?xml version=\"1.0\" encoding=\"UTF-8\"?>",
                "image/png", "text/plain; charset=utf-8", "application/json"],
    "installer": ["Setup - {name}", "This will install {name} {ver} on your computer.",
                  "Destination folder:", "Installing files...", "Setup has finished installing {name}.",
                  "uninstall.exe", r"Software\Microsoft\Windows\CurrentVersion\Uninstall\{name}",
                  "DisplayName", "DisplayVersion", "Publisher"],
}

# Vocabulary that real benign tools carry too: resolvers and time servers,
# loopback addresses, certificate OIDs and four-part versions, plain http://
# URLs, password prompts, download messages, registry paths, Run keys.
BENIGN_STRINGS.update({
    "netcfg": ["8.8.8.8", "1.1.1.1", "9.9.9.9", "208.67.222.222", "pool.ntp.org", "time.windows.com",
               "time.nist.gov", "127.0.0.1", "127.0.0.1:{port}", "localhost:{port}", "0.0.0.0",
               "192.168.1.1", "10.0.0.1", "255.255.255.0", "http://localhost:{port}/",
               "http://127.0.0.1:{port}/api", "http://{vdom}/download/{name}-{ver}.zip",
               "http://ocsp.{vdom}", "http://crl.{vdom}/root.crl", "http://www.{vdom}/"],
    "oids": ["1.2.840.113549.1.1.11", "1.2.840.113549.1.1.1", "1.3.6.1.5.5.7.3.3", "1.3.6.1.5.5.7.3.1",
             "2.5.29.19", "2.5.29.15", "1.3.6.1.4.1.311.10.3.6", "2.16.840.1.101.3.4.2.1", "{ver}.0",
             "10.0.19041.1", "6.1.7601.17514", "{ver}.{year}"],
    "admin": ["Download", "Downloading %s...", "Download complete", "Password", "Enter password:",
              "Remember password", "Wrong password, try again.", "password=%s",
              "Internet connection is not available", "Internet Settings",
              "Remote host closed the connection", "remote: %s", "Remote Desktop",
              "SeShutdownPrivilege", "SeBackupPrivilege", "privilege not held",
              "HKCU\\Software\\{vendor}\\{name}", "HKLM\\SOFTWARE\\{vendor}",
              "powershell.exe -NoProfile -Command \"Get-Item '%s'\"", "PowerShell", "wallet",
              "Wallet: %s", "Token expired", "hidden", "process %u exited", "Global\\{name}-instance"],
    "autorun": [r"Software\Microsoft\Windows\CurrentVersion\Run", "{name} --minimized --autostart",
                "Start {name} when Windows starts", "RunOnce",
                r"Software\Microsoft\Windows\CurrentVersion\RunOnce"],
    "ua": ["Mozilla/5.0 (Windows NT 10.0; Win64; x64) {name}/{ver}", "User-Agent: {name}/{ver}",
           "GET /%s HTTP/1.1", "POST /api/v1/report HTTP/1.1", "Host: %s", "Content-Length: %u"],
})

# Benign working code: real functions that the program may call.
FILLER_FUNCS = [
    """static unsigned int {fn}(const unsigned char* p, size_t n) {{
    unsigned int c = 0xFFFFFFFFu ^ {k}u;
    for (size_t i = 0; i < n; ++i) {{
        c ^= p[i];
        for (int b = 0; b < 8; ++b) c = (c >> 1) ^ (0xEDB88320u & (0u - (c & 1u)));
    }}
    return ~c;
}}""",
    """static void {fn}(int* a, int n) {{
    for (int i = 1; i < n; ++i) {{
        int v = a[i], j = i - 1;
        while (j >= 0 && a[j] > v + {k} % 3) {{ a[j + 1] = a[j]; --j; }}
        a[j + 1] = v;
    }}
}}""",
    """static double {fn}(const double* m, const double* v, int n) {{
    double s = 0.0;
    for (int i = 0; i < n; ++i)
        for (int j = 0; j < n; ++j) s += m[i * n + j] * v[j] * ({k} % 7 + 1);
    return s;
}}""",
    """static size_t {fn}(char* s) {{
    size_t w = 0;
    for (size_t r = 0; s[r]; ++r) {{
        char ch = s[r];
        if (ch == ' ' && (w == 0 || s[w - 1] == ' ')) continue;
        s[w++] = (ch >= 'a' && ch <= 'z') ? (char)(ch - 32 * ({k} & 1)) : ch;
    }}
    s[w] = 0;
    return w;
}}""",
    """static int {fn}(const char* line, char* key, char* val, size_t cap) {{
    const char* eq = strchr(line, '=');
    if (!eq || (size_t)(eq - line) >= cap) return 0;
    memcpy(key, line, (size_t)(eq - line)); key[eq - line] = 0;
    strncpy(val, eq + 1, cap - 1); val[cap - 1] = 0;
    return {k} % 5 + 1;
}}""",
    """static unsigned long long {fn}(unsigned long long x) {{
    x ^= x >> 33; x *= 0xff51afd7ed558ccdULL + {k}ULL; x ^= x >> 33;
    x *= 0xc4ceb9fe1a85ec53ULL; x ^= x >> 33;
    return x;
}}""",
    """static int {fn}(const char* a, const char* b) {{
    int d[64][64];
    int la = (int)strlen(a), lb = (int)strlen(b);
    if (la > 63) la = 63;
    if (lb > 63) lb = 63;
    for (int i = 0; i <= la; ++i) d[i][0] = i;
    for (int j = 0; j <= lb; ++j) d[0][j] = j;
    for (int i = 1; i <= la; ++i)
        for (int j = 1; j <= lb; ++j) {{
            int c = d[i - 1][j - 1] + (a[i - 1] != b[j - 1]);
            if (d[i - 1][j] + 1 < c) c = d[i - 1][j] + 1;
            if (d[i][j - 1] + 1 < c) c = d[i][j - 1] + 1;
            d[i][j] = c;
        }}
    return d[la][lb] + {k} % 2;
}}""",
    """static void {fn}(unsigned char* out, const unsigned char* in, size_t n) {{
    static const char tbl[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    size_t o = 0;
    for (size_t i = 0; i + 2 < n; i += 3) {{
        unsigned v = (unsigned)in[i] << 16 | (unsigned)in[i + 1] << 8 | in[i + 2];
        out[o++] = (unsigned char)tbl[(v >> 18) & 63]; out[o++] = (unsigned char)tbl[(v >> 12) & 63];
        out[o++] = (unsigned char)tbl[(v >> 6) & 63]; out[o++] = (unsigned char)tbl[(v + {k}) & 63];
    }}
    out[o] = 0;
}}""",
    """static double {fn}(int n) {{
    double acc = 0.0, term = 1.0;
    for (int i = 1; i <= n; ++i) {{ term *= 0.5 + ({k} % 11) * 0.01; acc += term / i; }}
    return acc;
}}""",
    """struct node_{fn} {{ int key; struct node_{fn}* l; struct node_{fn}* r; }};
static struct node_{fn}* {fn}(struct node_{fn}* t, struct node_{fn}* n) {{
    if (!t) return n;
    if (n->key < t->key + {k} % 4) t->l = {fn}(t->l, n); else t->r = {fn}(t->r, n);
    return t;
}}""",
]
