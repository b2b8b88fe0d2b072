#!/usr/bin/env bash
# Makes the pictures the camera fetch tests serve, as IP cameras send them:
# ffmpeg draws and encodes the test pattern; libjpeg-turbo's jpegtran turns
# one into a progressive and one into a greyscale picture; one picture gets an
# EXIF segment with a thumbnail picture of its own spliced in after its SOI.
# Usage: make_camera_pictures.sh DIR
set -euo pipefail
out=$1
mkdir -p "$out"
cd "$out"

encode() { # WIDTH HEIGHT FRAME FILE.jpg
    ffmpeg -nostdin -loglevel error -y -f lavfi -i "testsrc2=size=$1x$2:rate=25" \
        -vf "select=eq(n\,$3)" -frames:v 1 -pix_fmt yuvj420p -q:v 3 "$4"
}

encode 640 480 0 baseline_640x480.jpg
encode 640 480 12 second_640x480.jpg
encode 800 600 5 baseline_800x600.jpg
encode 1600 1200 7 large_1600x1200.jpg
jpegtran -progressive -outfile progressive_640x480.jpg second_640x480.jpg
jpegtran -grayscale -outfile grey_640x480.jpg baseline_640x480.jpg

# APP1 "Exif\0\0" holding a whole JPEG picture, spliced in after the SOI.
encode 160 120 3 thumbnail_160x120.jpg
thumbnail_size=$(stat -c %s thumbnail_160x120.jpg)
length=$((2 + 6 + thumbnail_size))
{
    printf '\xff\xd8\xff\xe1'
    printf "\\x$(printf %02x $((length >> 8)))\\x$(printf %02x $((length & 255)))"
    printf 'Exif\0\0'
    cat thumbnail_160x120.jpg
    tail -c +3 baseline_800x600.jpg
} > exif_800x600.jpg

# The scenes of the alarm tests: a white square on a dark wall, standing
# still in one picture, and in three places for a scene that moves.
box() { # X FILE.jpg [WALL BOX QUALITY]
    ffmpeg -nostdin -loglevel error -y -f lavfi \
        -i "color=c=${3:-0x303030}:size=640x480:rate=25,drawbox=x=$1:y=160:w=160:h=160:color=${4:-white}:t=fill" \
        -frames:v 1 -pix_fmt yuvj420p -q:v "${5:-3}" "$2"
}
box 40 still_640x480.jpg
box 240 moving_a_640x480.jpg
box 440 moving_b_640x480.jpg

# Scenes for detection on colour and on brightness alone: the still scene
# encoded again coarser (the same scene, other noise), a yellow box on a blue
# wall, standing and moved, and the test pattern's next picture.
box 40 still_coarse_640x480.jpg 0x303030 white 9
box 40 colour_still_640x480.jpg 0x2040a0 0xe0c020
box 40 colour_coarse_640x480.jpg 0x2040a0 0xe0c020 9
box 240 colour_moving_640x480.jpg 0x2040a0 0xe0c020
encode 800 600 6 next_800x600.jpg

# The alarm scenes at 800 x 600, for the benchmarks.
box800() { # X FILE.jpg
    ffmpeg -nostdin -loglevel error -y -f lavfi \
        -i "color=c=0x303030:size=800x600:rate=25,drawbox=x=$1:y=200:w=200:h=200:color=white:t=fill" \
        -frames:v 1 -pix_fmt yuvj420p -q:v 3 "$2"
}
box800 50 still_800x600.jpg
box800 300 moving_a_800x600.jpg
box800 550 moving_b_800x600.jpg

# A valid progressive picture of 100 scans (a DC scan, then one scan per AC
# coefficient: 63 of the luma, 18 of each chroma component), more than any
# camera or encoder sends.
{
    echo "0,1,2: 0-0, 0, 0;"
    for k in $(seq 1 63); do echo "0: $k-$k, 0, 0;"; done
    for c in 1 2; do for k in $(seq 1 18); do echo "$c: $k-$k, 0, 0;"; done; done
} > scans100.txt
jpegtran -scans scans100.txt -outfile many_scans_640x480.jpg baseline_640x480.jpg
rm -f scans100.txt
