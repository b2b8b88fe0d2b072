#!/usr/bin/env bash
# Makes the pictures the JPEG tests and the frame benchmarks read, with real
# tools only: ffmpeg draws the test pattern (testsrc2), libjpeg-turbo's cjpeg,
# jpegtran and wrjpgcom encode and annotate it. Usage: make_test_pictures.sh DIR
set -euo pipefail
out=$1
mkdir -p "$out"
cd "$out"

pattern() { # WIDTH HEIGHT FILE.ppm
    # Drawn at an even size and cut in RGB, since the pattern rounds odd sizes down.
    ffmpeg -nostdin -loglevel error -y -f lavfi -i "testsrc2=size=$(($1 + $1 % 2))x$(($2 + $2 % 2))" -frames:v 1 \
        -vf "format=rgb24,crop=$1:$2:0:0" -f image2 -vcodec ppm "$3"
}

# An odd size, so that rows carry padding and chroma blocks are cut.
pattern 321 241 source_321x241.ppm
cjpeg -quality 90 -sample 2x2 source_321x241.ppm > baseline_321x241.jpg
cjpeg -quality 90 -sample 2x2 -progressive source_321x241.ppm > progressive_321x241.jpg
cjpeg -quality 90 -grayscale source_321x241.ppm > grey_321x241.jpg
wrjpgcom -comment "first comment" baseline_321x241.jpg | wrjpgcom -comment "second comment" > comments_321x241.jpg

# A picture from ffmpeg's own encoder, as many cameras make them.
pattern 322 242 source_322x242.ppm
ffmpeg -nostdin -loglevel error -y -i source_322x242.ppm -pix_fmt yuvj420p -q:v 2 ffmpeg_322x242.jpg

# Larger than 800 x 600: decoded at 1/2 and at 1/4, with the pattern scaled by
# ffmpeg to compare against.
pattern 1600 1200 source_1600x1200.ppm
cjpeg -quality 90 -sample 2x2 source_1600x1200.ppm > large_1600x1200.jpg
ffmpeg -nostdin -loglevel error -y -i source_1600x1200.ppm -vf scale=800:600:flags=area -pix_fmt rgb24 -vcodec ppm scaled_1600x1200_to_800x600.ppm
pattern 1700 1300 source_1700x1300.ppm
jpegtran -progressive -outfile large_progressive_1700x1300.jpg <(cjpeg -quality 90 -sample 2x2 source_1700x1300.ppm)
ffmpeg -nostdin -loglevel error -y -i source_1700x1300.ppm -vf scale=425:325:flags=area -pix_fmt rgb24 -vcodec ppm scaled_1700x1300_to_425x325.ppm
rm -f source_1600x1200.ppm source_1700x1300.ppm

# The benchmark's camera pictures: quality 75, 2x2 colour subsampling.
for size in 800x600 640x480; do
    pattern "${size%x*}" "${size#*x}" bench_source.ppm
    cjpeg -quality 75 -sample 2x2 bench_source.ppm > "testsrc2_${size}.jpg"
done
rm -f bench_source.ppm

# The web server benchmark's camera stream: one second of the moving test
# pattern at 15 pictures a second, every picture a different one, quality 75.
ffmpeg -nostdin -loglevel error -y -f lavfi -i "testsrc2=size=640x480:rate=15" -frames:v 15 \
    -vf format=rgb24 -f image2 -vcodec ppm cycle_%02d.ppm
for frame in cycle_*.ppm; do
    number=${frame#cycle_}
    cjpeg -quality 75 -sample 2x2 "$frame" > "testsrc2_cycle_${number%.ppm}_640x480.jpg"
done
rm -f cycle_*.ppm

# Progressive pictures with more scans than any encoder makes: a DC scan, then
# one scan per AC coefficient of the luma and 18 of each chroma component (a
# valid progression, 100 scans, jpegtran's most); and the same for the decoder
# benchmark on a plain 4096 x 2160 picture.
scan_script() { # COMPONENTS AC-SCANS-PER-COMPONENT...
    local components=$1
    shift
    if [ "$components" = 1 ]; then echo "0: 0-0, 0, 0;"; else echo "0,1,2: 0-0, 0, 0;"; fi
    local c=0
    for count in "$@"; do
        for k in $(seq 1 "$count"); do echo "$c: $k-$k, 0, 0;"; done
        c=$((c + 1))
    done
}
scan_script 3 63 18 18 > scans100.txt
jpegtran -scans scans100.txt -outfile many_scans_321x241.jpg baseline_321x241.jpg
ffmpeg -nostdin -loglevel error -y -f lavfi -i "color=c=0x406080:size=4096x2160" -frames:v 1 -f image2 -vcodec ppm plain_4096x2160.ppm
jpegtran -scans scans100.txt -outfile scans100_4096x2160.jpg <(cjpeg -quality 75 -sample 2x2 plain_4096x2160.ppm)
rm -f plain_4096x2160.ppm scans100.txt
