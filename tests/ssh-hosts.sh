#!/usr/bin/env bash
# The README's recipe for battles on many machines, run as written: two hosts,
# each a network namespace with its own OpenSSH server on its own address and
# its own home folder, reached with a key pair made here, and this machine.
# GNU parallel sends the programs, runs the seed ranges and brings the result
# files back; `run --merge` of them must print, byte for byte, the table that
# one machine prints for the same seeds.
#
# usage: ssh-hosts.sh RUN_BINARY WORK_DIR README
# Exits 77 (skipped) with the reason where namespaces cannot be made.
set -euo pipefail
run_binary=$1 work=$2 readme=$3
skip() { echo "skipped: $*"; exit 77; }

[ "$(id -u)" -eq 0 ] || skip "making network namespaces needs root"
for tool in ip sshd ssh ssh-keygen parallel rsync; do
  command -v "$tool" > /dev/null || [ -x "/usr/sbin/$tool" ] || skip "$tool is not installed"
done
sshd=$(command -v sshd || echo /usr/sbin/sshd)

rm -rf "$work"
mkdir -p "$work/bin" "$work/here"
ln -s "$run_binary" "$work/bin/run"
tag=tk$$
hosts=(host1 host2)
declare -a pids=()
cleanup() {
  for p in "${pids[@]}"; do kill "$p" 2> /dev/null || true; done
  for h in "${hosts[@]}"; do ip netns del "$tag$h" 2> /dev/null || true; done
}
trap cleanup EXIT

# A /30 for each host that no interface of this machine uses yet.
net=""
for _ in $(seq 1 50); do
  candidate="10.$((RANDOM % 200 + 20)).$((RANDOM % 250))"
  ip -o addr | grep -q " $candidate\." || { net=$candidate; break; }
done
[ -n "$net" ] || skip "no free address range for the test hosts"

ssh-keygen -q -t ed25519 -N "" -f "$work/key"
ssh-keygen -q -t ed25519 -N "" -f "$work/hostkey"
mkdir -p /run/sshd # the server's privilege separation folder
: > "$work/ssh_config"
for i in 0 1; do
  h=${hosts[$i]} ns=$tag${hosts[$i]}
  base=$((i * 4))
  here_addr="$net.$((base + 1))" host_addr="$net.$((base + 2))"
  ip netns add "$ns" || skip "network namespaces cannot be made here"
  ip link add "${tag}v$i" type veth peer name eth0 netns "$ns"
  ip addr add "$here_addr/30" dev "${tag}v$i"
  ip link set "${tag}v$i" up
  ip -n "$ns" addr add "$host_addr/30" dev eth0
  ip -n "$ns" link set eth0 up
  ip -n "$ns" link set lo up
  # Each host has a home folder of its own: every command starts there, so
  # the files sent, the result files and its tkscore are that host's.
  mkdir -p "$work/$h"
  printf 'command="cd %s && exec \\"$SHELL\\" -c \\"$SSH_ORIGINAL_COMMAND\\"",environment="PATH=%s:/usr/bin:/bin" %s\n' \
    "$work/$h" "$work/bin" "$(cat "$work/key.pub")" > "$work/$h.keys"
  cat > "$work/$h.sshd" << EOF
ListenAddress $host_addr
HostKey $work/hostkey
AuthorizedKeysFile $work/$h.keys
PidFile $work/$h.pid
PermitRootLogin prohibit-password
PasswordAuthentication no
KbdInteractiveAuthentication no
PermitUserEnvironment PATH
StrictModes no
UsePAM no
EOF
  ip netns exec "$ns" "$sshd" -D -e -f "$work/$h.sshd" 2> "$work/$h.log" &
  pids+=($!)
  cat >> "$work/ssh_config" << EOF
Host $h
  HostName $host_addr
  User root
  IdentityFile $work/key
  IdentitiesOnly yes
  StrictHostKeyChecking no
  UserKnownHostsFile /dev/null
  LogLevel ERROR
  BatchMode yes
EOF
done

# Each server writes its pid file once its socket is bound: wait for that
# (bounded), then check that it lets the key in and finds `run`.
for h in "${hosts[@]}"; do
  for _ in $(seq 1 200); do
    [ -s "$work/$h.pid" ] && break
    sleep 0.05
  done
  ssh -F "$work/ssh_config" "$h" 'command -v run' > /dev/null ||
    { echo "host $h does not answer"; cat "$work/$h.log"; exit 1; }
done

# The recipe, taken from the README as it stands.
recipe=$(awk '/^    seq 0 9 \| parallel/ { on = 1 } on { print substr($0, 5) } /^    run --merge / { exit }' "$readme")
[ -n "$recipe" ] || { echo "the README has no many-machine recipe"; exit 1; }
cp "$(dirname "$readme")/examples/sniper.tk" "$work/here/a.tk"
cp "$(dirname "$readme")/examples/duck.tk" "$work/here/b.tk"
cd "$work/here"
export PATH="$work/bin:$PATH" PARALLEL_SSH="ssh -F $work/ssh_config"
bash -euo pipefail -c "$recipe" > merged.txt

# Every range ran somewhere, each host fought some, and the table is one machine's.
for k in $(seq 0 9); do [ -s "part$k.jsonl" ] || { echo "part$k.jsonl did not come back"; exit 1; }; done
for h in "${hosts[@]}"; do
  [ -f "$work/$h/tkscore" ] || { echo "$h fought no battle"; exit 1; }
  [ ! -e "$work/$h/a.tk" ] || { echo "$h kept the files sent (--cleanup)"; exit 1; }
done
[ -f tkscore ] || { echo "this machine fought no battle"; exit 1; }
mkdir alone
cp a.tk b.tk alone/
(cd alone && run --battles 1000 --seed 0 --jobs 8 a.tk b.tk) | sed '1,/^Tournament: /d' > alone.txt
grep -q '^1000 battles\.$' alone.txt || { echo "one machine's table is missing"; exit 1; }
if ! cmp -s merged.txt alone.txt; then
  echo "the merged table differs from one machine's:"
  diff merged.txt alone.txt || true
  exit 1
fi
echo "merged table of $(cat part*.jsonl | wc -l) battles from host1, host2 and here equals one machine's"
