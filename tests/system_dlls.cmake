# The DLLs that every Windows has: what orvelapi and its vendor hosts may
# import, and nothing else (no MinGW runtime DLL, nothing to install).
set(SYSTEM_DLLS "^(kernel32|user32|msvcrt|advapi32|bcrypt|ntdll|api-ms-win-[a-z0-9-]+)\\.dll$")
