# A committee on this machine, of stand-alone voters (the load run) or of ledger services (the
# demo). Sourced by bash scripts (set -euo pipefail); needs a release build in $PB_BUILD (default
# build/release).
#
#   committee_setup DIR N        N keys and one peers file on free 127.0.0.1 ports, in DIR
#   committee_start TIMEOUT IDLE starts every voter; voter i prints to DIR/v{i}.out and DIR/v{i}.err
#   committee_genesis ACCOUNTS   a demo genesis DIR/genesis.json bonding every voter alike, with
#                                ACCOUNTS funded accounts whose keys are DIR/account{j}.key
#   committee_serve_rpc          gives every ledger started from now on a JSON-RPC server on a free
#                                127.0.0.1 port; ledger i's address is ${committee_rpc[i]}
#   committee_start_ledgers TIMEOUT IDLE
#                                starts one ledgerd per voter on DIR/home{i} with the demo genesis;
#                                ledger i prints to DIR/l{i}.out and DIR/l{i}.err
#   committee_stop               stops the processes it started, by process id
#   committee_block_lines I      voter I's block lines so far
#   committee_ledger_heights I   ledger I's "height app_hash accepted transactions" so far

PB_BUILD=${PB_BUILD:-build/release}
VOTERD=$PB_BUILD/apps/voterd/voterd
TXINJECT=$PB_BUILD/tools/txinject/txinject
LEDGERD=$PB_BUILD/services/ledgerd/main/ledgerd
MKGENESIS=$PB_BUILD/tools/mkgenesis/mkgenesis
PBWALLET=$PB_BUILD/tools/pbwallet/pbwallet
committee_dir=
committee_size=0
committee_pids=()
committee_rpc=()

# N distinct ports that were free a moment ago (bound together, then released).
free_ports() {
  python3 - "$1" <<'PY'
import socket, sys
socks = [socket.socket() for _ in range(int(sys.argv[1]))]
for s in socks:
    s.bind(("127.0.0.1", 0))
print(" ".join(str(s.getsockname()[1]) for s in socks))
for s in socks:
    s.close()
PY
}

committee_setup() {
  committee_dir=$1
  committee_size=$2
  local ports i key
  read -r -a ports <<<"$(free_ports "$committee_size")"
  echo "# a stand-alone committee of $committee_size voters on this machine" >"$committee_dir/peers"
  for ((i = 0; i < committee_size; i++)); do
    key=$("$VOTERD" keygen "$committee_dir/v$i.key")
    echo "$i 127.0.0.1:${ports[$i]} $key" >>"$committee_dir/peers"
  done
}

committee_start() {
  local i
  for ((i = 0; i < committee_size; i++)); do
    "$VOTERD" run "$i" "$committee_dir/peers" "$committee_dir/v$i.key" "$committee_dir/v$i.state" "$@" \
      </dev/null >"$committee_dir/v$i.out" 2>"$committee_dir/v$i.err" &
    committee_pids+=($!)
  done
}

committee_genesis() {
  local args=() i
  for ((i = 0; i < committee_size; i++)); do args+=(--voter-key "$committee_dir/v$i.key"); done
  "$MKGENESIS" --chain-id private-bank-demo "${args[@]}" --accounts "$committee_dir" --count "$1" \
    >"$committee_dir/genesis.json"
}

committee_serve_rpc() {
  local ports p
  read -r -a ports <<<"$(free_ports "$committee_size")"
  committee_rpc=()
  for p in "${ports[@]}"; do committee_rpc+=("127.0.0.1:$p"); done
}

committee_start_ledgers() {
  local i rpc
  for ((i = 0; i < committee_size; i++)); do
    rpc=()
    if [ "${#committee_rpc[@]}" -gt 0 ]; then rpc=(--owned-rpc "${committee_rpc[$i]}"); fi
    "$LEDGERD" --home "$committee_dir/home$i" --genesis "$committee_dir/genesis.json" --owned-voter "$i" \
      --owned-peers "$committee_dir/peers" --owned-key "$committee_dir/v$i.key" \
      --owned-timeout-ms "$1" --owned-idle-ms "$2" "${rpc[@]}" \
      </dev/null >"$committee_dir/l$i.out" 2>"$committee_dir/l$i.err" &
    committee_pids+=($!)
  done
}

committee_stop() {
  local pid
  for pid in "${committee_pids[@]}"; do kill "$pid" 2>/dev/null || true; done
  for pid in "${committee_pids[@]}"; do wait "$pid" 2>/dev/null || true; done
  committee_pids=()
}

committee_block_lines() {
  grep '^block ' "$committee_dir/v$1.out" || true
}

committee_ledger_heights() {
  sed -n 's/^{"accepted":\([0-9]*\),"app_hash":"\([0-9a-f]*\)",.*"height":\([0-9]*\),.*"transactions":\([0-9]*\)}$/\3 \2 \1 \4/p' \
    "$committee_dir/l$1.out"
}
