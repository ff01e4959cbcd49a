#!/usr/bin/env bash
# Makes the page's background video: a dark, slowly drifting orange glow that loops without a
# seam (every motion term has a period that divides the length).
# The file is fragmented (moov first, then moof/mdat pairs) because the Linux shell feeds it to
# the video element through Media Source Extensions, which stalls on a plain progressive file.
#
# What it costs: on machines without a working GPU driver every frame of the video makes the
# webview blend the whole window again in software, once per translucent layer. Hence:
# - 10 frames per second: the glow drifts so slowly that two frames differ by a tenth of a level
#   on average and at most a few levels, so 15 or 30 looked the same for more work (each frame
#   costs the webview about the same);
# - the page's half-black overlay (`dim`) and the news area's #0c0c0c66 background (`area`) are
#   drawn into the frames here: the page shows the video only under the news area, so neither
#   needs a layer of its own over each frame;
# - no audio track: the page keeps the video muted, so decoding sound was work for nothing.
# No B-frames: the first frame then shows at time zero. Media Source Extensions play from zero
# and stall on a leading gap of more than about one frame at 30 frames per second.
#
# Usage: ui/scripts/make-video.sh [output]   (default: ui/public/vanilla_bg.mp4)
set -euo pipefail
cd "$(dirname "$0")/.."
out=${1:-public/vanilla_bg.mp4}

seconds=16
fps=10
# #00000080 over the picture keeps 1 - 128/255 of it; #0c0c0c66 then keeps 1 - 102/255 of that
# and adds 12 * 102/255.
dim="127/255"
area_keep="153/255"
area_add="12*102/255"
# One turn of every wave per loop; w1..w3 are phases in radians at time T.
w1="2*PI*T/$seconds"
w2="4*PI*T/$seconds"
# Rendered at a quarter of the final area and scaled up: the picture is all soft gradients.
glow="(sin(X/23+$w1)+sin(Y/17-$w2)+sin((X+Y)/31+$w1)+sin(hypot(X-160+40*cos($w1),Y-90+25*sin($w1))/13-$w2))/4"
vignette="(1-0.55*hypot((X-160)/160,(Y-90)/90)/1.42)"

ffmpeg -hide_banner -loglevel error -y \
  -f lavfi -i "nullsrc=size=320x180:rate=$fps:duration=$seconds" \
  -filter_complex "[0:v]format=gbrp,geq=\
r='clip((62+46*$glow)*$vignette*$dim*$area_keep+$area_add,0,255)':\
g='clip((24+19*$glow)*$vignette*$dim*$area_keep+$area_add,0,255)':\
b='clip((12+8*$glow)*$vignette*$dim*$area_keep+$area_add,0,255)',\
scale=640:360:flags=bicubic,gblur=sigma=3,format=yuv420p[v]" \
  -map '[v]' -t "$seconds" \
  -c:v libx264 -preset slow -profile:v main -level 3.0 -crf 26 -bf 0 -g $((fps * 2)) \
  -keyint_min $((fps * 2)) -sc_threshold 0 \
  -brand mp42 -movflags frag_keyframe+empty_moov+default_base_moof \
  "$out"
echo "make-video: $out ($(stat -c %s "$out") bytes)"
