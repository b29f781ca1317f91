#!/usr/bin/env bash
# Runs lumo-host with bad command lines and checks that each is refused before any plugin
# starts: exit status 2, a line naming what is wrong, and never an abort. --help exits 0.
# The plugin path points nowhere, so a command line that slipped through would fail with
# status 1 ("cannot start") instead of 2.
set -uo pipefail
host=${1:?usage: lumo_host_flags_test.sh path/to/lumo-host}
plugin=/nonexistent/gpx_lumo_linux_amd64
unset LUMO_TEST_UNSET_SECRET
failed=0

# expected status | text the output must hold | arguments
cases=(
  "0|usage: lumo-host|--help"
  "0|usage: lumo-host|query --help"
  "2|bad value for --from: \"yesterday\"|query --from yesterday"
  "2|bad value for --to: \"now-5x\"|query --to now-5x"
  "2|bad value for --from: \"now-\"|query --from now-"
  "2|bad value for --from: \"now-99999999999999999999d\"|query --from now-99999999999999999999d"
  "2|bad value for --from: \"now-9223372036854775807d\"|query --from now-9223372036854775807d"
  "2|bad value for --from: \"12abc\"|query --from 12abc"
  "2|bad value for --max-data-points: \"abc\"|query --max-data-points abc"
  "2|bad value for --max-data-points: \"0\"|query --max-data-points 0"
  "2|bad value for --max-data-points: \"99999999999999999999\"|query --max-data-points 99999999999999999999"
  "2|bad value for --interval-ms: \"-5\"|query --interval-ms -5"
  "2|bad value for --interval-ms: \"1.5\"|query --interval-ms 1.5"
  "2|bad value for --max-rows: \"-1\"|--max-rows -1 health"
  "2|bad value for --org-id: \"one\"|--org-id one health"
  "2|bad value for --last-updated-ms: \"1e3\"|--last-updated-ms 1e3 health"
  "2|LUMO_TEST_UNSET_SECRET (--client-secret-env) is not set|--client-secret-env LUMO_TEST_UNSET_SECRET health"
  "2|cannot read /nonexistent/secret|--client-secret-file /nonexistent/secret health"
  "2|missing value after --from|query --from"
  "2|unknown flag --frm|query --frm now"
  "2|unknown command serve|serve"
  "2|no command|--json"
  "2|--tls-client-cert-file and --tls-client-key-file go together|--tls-client-cert-file /dev/null diagnose"
  "2|cannot read /nonexistent/ca.pem|--tls-ca-cert-file /nonexistent/ca.pem diagnose"
  "2|invalid datasource settings|--settings {\"tlsAuth\":1} diagnose"
  "1|failed at step settings: tenant, client id, client secret are empty|--endpoint https://127.0.0.1:1 diagnose"
  "1|cannot start|query --from now-15m --to now --max-data-points 500 --interval-ms 1000"
)

for case in "${cases[@]}"; do
  IFS='|' read -r want text args <<<"$case"
  # shellcheck disable=SC2086 # the arguments of a case are split on purpose
  out=$(timeout 20 "$host" --plugin "$plugin" $args 2>&1 </dev/null)
  got=$?
  if [ "$got" -ne "$want" ] || [[ "$out" != *"$text"* ]]; then
    echo "FAIL: lumo-host $args: exit $got (want $want), output:"
    echo "$out" | sed 's/^/    /'
    failed=1
  elif [[ "$out" == *"terminate called"* || "$out" == *"std::"* ]]; then
    echo "FAIL: lumo-host $args: an exception escaped"
    failed=1
  else
    echo "ok: lumo-host $args -> $got"
  fi
done

# The empty-string case above relies on word splitting dropping the empty value; pass it for real.
out=$(timeout 20 "$host" --plugin "$plugin" --max-rows "" health 2>&1 </dev/null)
got=$?
if [ "$got" -ne 2 ] || [[ "$out" != *'bad value for --max-rows: ""'* ]]; then
  echo "FAIL: lumo-host --max-rows \"\": exit $got, output: $out"
  failed=1
fi
# A request file is checked before anything is sent: a bad number is a usage error too.
dir=$(mktemp -d)
trap 'rm -rf "$dir"' EXIT
printf '%s' '{"queries":[{"refId":"A","maxDataPoints":1e300,"query":{}}]}' >"$dir/huge.json"
printf '%s' '{"queries":[{"refId":"A","intervalMs":"1000","query":{}}]}' >"$dir/text.json"
printf '%s' '{"queries":[{"refId":"A","from":"yesterday","query":{}}]}' >"$dir/time.json"
printf '%s' '{"queries":[{"refId":"A","from":"now-1h","to":1765800000000,"maxDataPoints":500,"query":{}}]}' >"$dir/good.json"
for case in "huge|maxDataPoints is not a whole number: 1e+300|2" "text|intervalMs is not a whole number|2" \
            "time|\"yesterday\" is not epoch milliseconds|2" "good|cannot start|1"; do
  IFS='|' read -r file text want <<<"$case"
  out=$(timeout 20 "$host" --plugin "$plugin" query --file "$dir/$file.json" 2>&1 </dev/null)
  got=$?
  if [ "$got" -ne "$want" ] || [[ "$out" != *"$text"* ]]; then
    echo "FAIL: lumo-host query --file $file.json: exit $got (want $want), output:"
    echo "$out" | sed 's/^/    /'
    failed=1
  else
    echo "ok: lumo-host query --file $file.json -> $got"
  fi
done
exit "$failed"
