#!/bin/sh
# Draws the record navigator's button images of the default look ("Round" buttons on a
# white bar) into package/files/Images: "S" (20 pixels high) and "L" (28 pixels high)
# followed by the button name, "_Round_FFFFFF.png". Needs ImageMagick's convert.
set -eu
out="$(dirname "$0")/package/files/Images"
mkdir -p "$out"

# $1 size letter, $2 button name, $3 width, $4 height, $5 scale, $6 glyph (draw commands
# on a 20 x 20 grid).
button() {
  convert -size "$3x$4" xc:white -fill '#E6E6E6' -stroke '#A0A0A0' -strokewidth 1 \
    -draw "scale $5,$5 circle 10,10 10,1.5" \
    -fill '#404040' -stroke none -draw "scale $5,$5 $6" \
    -strip -define png:exclude-chunks=date,time "$out/$1$2_Round_FFFFFF.png"
}

# A counter: a rounded field the script writes its number on.
counter() {
  convert -size "$3x$4" xc:white -fill white -stroke '#A0A0A0' -strokewidth 1 \
    -draw "roundrectangle 1,1 $(($3 - 2)),$(($4 - 2)) 4,4" \
    -strip -define png:exclude-chunks=date,time "$out/$1$2_Round_FFFFFF.png"
}

separator() {
  convert -size "$2x$3" xc:white -stroke '#A0A0A0' -strokewidth 1 \
    -draw "line $(($2 / 2)),2 $(($2 / 2)),$(($3 - 3))" \
    -strip -define png:exclude-chunks=date,time "$out/$1Separator_Round_FFFFFF.png"
}

for size in S L; do
  if [ "$size" = S ]; then h=20; w=44; k=1; else h=28; w=60; k=1.4; fi
  button $size FirstRecord $h $h $k "rectangle 6,6 7.5,14 polygon 14,6 14,14 8,10"
  button $size PreviousRecord $h $h $k "polygon 13,6 13,14 7,10"
  button $size NextRecord $h $h $k "polygon 7,6 7,14 13,10"
  button $size LastRecord $h $h $k "polygon 6,6 6,14 12,10 rectangle 12.5,6 14,14"
  button $size FirstPage $h $h $k "rectangle 4.5,6 6,14 polygon 11,6 11,14 6.5,10 polygon 15.5,6 15.5,14 11,10"
  button $size PreviousPage $h $h $k "polygon 10,6 10,14 5.5,10 polygon 14.5,6 14.5,14 10,10"
  button $size NextPage $h $h $k "polygon 5.5,6 5.5,14 10,10 polygon 10,6 10,14 14.5,10"
  button $size LastPage $h $h $k "polygon 4.5,6 4.5,14 9,10 polygon 9,6 9,14 13.5,10 rectangle 14,6 15.5,14"
  button $size Refresh $h $h $k "fill none stroke #404040 stroke-width 1.6 arc 6,6 14,14 30,300 fill #404040 stroke none polygon 12,4 15.5,7.5 11,8.5"
  button $size Submit $h $h $k "fill none stroke #404040 stroke-width 2 polyline 6,10.5 9,13.5 14.5,7"
  button $size NewRecord $h $h $k "rectangle 9.2,5.5 10.8,14.5 rectangle 5.5,9.2 14.5,10.8"
  button $size DeleteRecord $h $h $k "rectangle 5.5,9.2 14.5,10.8"
  button $size EditRecord $h $h $k "polygon 6,14 6.5,11.5 12.5,5.5 14.5,7.5 8.5,13.5"
  button $size Cancel $h $h $k "stroke #404040 stroke-width 2 line 6.5,6.5 13.5,13.5 line 13.5,6.5 6.5,13.5"
  button $size Menu $h $h $k "polygon 5.5,6 14.5,6 11,10.5 11,14.5 9,13.5 9,10.5"
  for c in CurrentRecord RecordCount CurrentPage PageCount; do counter $size $c $w $h; done
  separator $size $h $h
done
