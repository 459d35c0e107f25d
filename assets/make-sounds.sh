#!/usr/bin/env bash
# Makes the call ring tones in assets/sounds from synthesised tones (sox) encoded as
# small mono MP3s (lame). Run again only to change them; the MP3s are committed.
set -euo pipefail
cd "$(dirname "$0")/sounds"
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT

# Outgoing call (ringback): 450 Hz for 1 s, then 4 s of silence.
sox -n -r 22050 -c 1 "$tmp/calling.wav" \
  synth 1 sine 450 vol 0.35 fade q 0.02 1 0.02 pad 0 4
# Incoming call: two short bursts of a 480/620 Hz chord, then a pause.
sox -n -r 22050 -c 1 "$tmp/burst.wav" \
  synth 0.4 sine 480 sine 620 remix - vol 0.3 fade q 0.02 0.4 0.02
sox -n -r 22050 -c 1 "$tmp/gap.wav" trim 0 0.2
sox "$tmp/burst.wav" "$tmp/gap.wav" "$tmp/burst.wav" "$tmp/ringing.wav" pad 0 1.8

for name in calling ringing; do
  lame --quiet -m m -b 32 --resample 22.05 "$tmp/$name.wav" "$name.mp3"
done
