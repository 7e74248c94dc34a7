#!/bin/sh
# Every figure of scripts/measure/server_limits.py for one build of the
# server, one line each. Usage: server_figures.sh BUILD_DIR [old]
# ("old" leaves out the options that older servers do not know).
set -u
build=$1
here=$(dirname "$0")
measure="python3 $here/server_limits.py $build/tarnwick-server"
large=""
rss_args=""
if [ "${2:-}" != old ]; then
  # Requests as large as the attack's, as older servers allowed by default.
  large="--server-arg=--max-request-size=16777216"
  rss_args=$large
fi
for n in 32 64; do
  $measure lockout --attackers=$n --attack=cheap
  $measure lockout --attackers=$n --attack=large $large
done
$measure log-flood --seconds=10
$measure log-flood --seconds=10 --server-arg=-q
$measure rss --connections=32 $rss_args
$measure rss --connections=1000 --server-arg=-c1000 $rss_args
$measure first-call --size=268435456 --sample-db="$build/make_sample_db"
for rate in 30 48 64; do
  $measure slow-link --tool="$build/Tarnwick" --relay="$build/paced_relay" --size=1048576 --rate=$rate
done
