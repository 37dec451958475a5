#!/usr/bin/env bash
# Checks the user guide's SLURM recipe on a single-node SLURM started here (Debian's slurm-wlm,
# installed when missing; needs root, as its daemons do): a partition limited to 5 minutes,
# daemons on ports of their own, no authentication beyond this machine, everything in a
# temporary folder that is removed afterwards. Runs examples/sweep_on_slurm.py (about 3
# minutes) and stops the daemons it started.
#
# Usage: scripts/slurm-check.sh   Environment: VENV (default .venv), with trelvanic[slurm].
set -euo pipefail
cd "$(dirname "$0")/.."

VENV="${VENV:-.venv}"
say() { printf '[slurm-check] %s\n' "$*" >&2; }

if [ "$(id -u)" -ne 0 ]; then
    say "needs root (slurmctld and slurmd run as root here)"; exit 1
fi
if ! command -v slurmctld >/dev/null 2>&1; then
    say "installing slurm-wlm"
    apt-get update -qq
    DEBIAN_FRONTEND=noninteractive apt-get install -y -qq slurm-wlm >/dev/null
fi

work="$(mktemp -d -t trelvanic-slurm-XXXXXX)"
pids=()
cleanup() {
    for pid in "${pids[@]}"; do kill "$pid" 2>/dev/null || true; done
    for pid in "${pids[@]}"; do wait "$pid" 2>/dev/null || true; done
    rm -rf "$work"
}
trap cleanup EXIT

node="$(hostname -s)"
cpus="$(( $(nproc) < 4 ? $(nproc) : 4 ))"
mkdir -p "$work/state" "$work/spool"
cat > "$work/slurm.conf" <<EOF
ClusterName=trelvanic-check
SlurmctldHost=$node
SlurmctldPort=6917
SlurmdPort=6918
AuthType=auth/none
CredType=cred/none
SlurmUser=root
SlurmdUser=root
StateSaveLocation=$work/state
SlurmdSpoolDir=$work/spool
SlurmctldPidFile=$work/slurmctld.pid
SlurmdPidFile=$work/slurmd.pid
SlurmctldLogFile=$work/slurmctld.log
SlurmdLogFile=$work/slurmd.log
ProctrackType=proctrack/linuxproc
TaskPlugin=task/none
SelectType=select/cons_tres
SelectTypeParameters=CR_Core
MpiDefault=none
ReturnToService=2
JobAcctGatherType=jobacct_gather/none
AccountingStorageType=accounting_storage/none
NodeName=$node CPUs=$cpus RealMemory=4000 State=UNKNOWN
PartitionName=short Nodes=$node MaxTime=00:05:00 Default=YES State=UP
EOF
export SLURM_CONF="$work/slurm.conf"

slurmctld -D -f "$SLURM_CONF" >"$work/slurmctld.out" 2>&1 & pids+=($!)
slurmd -D -f "$SLURM_CONF" >"$work/slurmd.out" 2>&1 & pids+=($!)
for _ in $(seq 60); do
    if sinfo -h -o %T 2>/dev/null | grep -q idle; then break; fi
    sleep 1
done
sinfo -h -o %T | grep -q idle || { say "the node did not come up"; cat "$work"/*.log >&2; exit 1; }
say "single-node SLURM up: $(sinfo -h -o '%P %l %D %T')"

"$VENV/bin/python" examples/sweep_on_slurm.py --partition short --partition-limit 00:05:00
