# Installs the Debian packages given that are missing (as root on a fresh
# machine); sourced by the scripts that need them.
install_missing() {
  local missing=() p
  for p in "$@"; do
    dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
  done
  if [ ${#missing[@]} -gt 0 ]; then
    echo "Installing: ${missing[*]}"
    export DEBIAN_FRONTEND=noninteractive
    apt-get update -qq
    apt-get install -y -qq --no-install-recommends "${missing[@]}"
  fi
}

# What the linux preset needs: the compiler and build tools, the test and
# benchmark libraries, and Qt for Logger's window.
linux_packages=(cmake ninja-build g++ libgtest-dev libgmock-dev libbenchmark-dev googletest qt6-base-dev)
