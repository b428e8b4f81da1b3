# The DLLs that every Windows system has, which our modules may import;
# sourced by the checks. Usage: is_system_dll <name>
is_system_dll() {
  case "${1,,}" in
    kernel32.dll|user32.dll|gdi32.dll|advapi32.dll|setupapi.dll|msvcrt.dll|ucrtbase.dll|api-ms-win-*) return 0 ;;
    *) return 1 ;;
  esac
}
