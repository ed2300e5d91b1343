# Shared by the CI steps that boot the kernel test VM (tests/kernel/run).
# Source it, then:
#   vm_prepare NAME [PACKAGES...]   install qemu-system-x86, busybox-static,
#                                   kmod and PACKAGES; where the VM cannot
#                                   run, say "NAME: SKIPPED" and exit 0
#   vm_run NAME COMMAND...          run COMMAND (a boot), once more when the
#                                   VM handed back no status (125, its
#                                   plumbing, not a result); exit with its
#                                   status, 77 said as SKIPPED and passed

vm_prepare() {
  local name=$1
  shift
  export DEBIAN_FRONTEND=noninteractive
  if [[ "$(uname -m)" != "x86_64" ]]; then
    echo "${name}: SKIPPED (the VM needs an x86-64 host, this is $(uname -m))"
    exit 0
  fi
  if ! apt-get install -y -qq --no-install-recommends qemu-system-x86 busybox-static kmod "$@" \
       >/dev/null; then
    echo "${name}: SKIPPED (qemu-system-x86, busybox-static, kmod or $* could not be installed)"
    exit 0
  fi
  if ! command -v qemu-system-x86_64 >/dev/null; then
    echo "${name}: SKIPPED (no qemu-system-x86_64)"
    exit 0
  fi
}

vm_run() {
  local name=$1 status attempt
  shift
  set +e
  for attempt in 1 2; do
    "$@"
    status=$?
    [[ ${status} -eq 125 && ${attempt} -eq 1 ]] || break
    echo "${name}: the VM gave no status; booting once more"
  done
  set -e
  if [[ ${status} -eq 77 ]]; then
    echo "${name}: SKIPPED (the VM cannot run on this machine; see above)"
    exit 0
  fi
  exit "${status}"
}
