# Chart for bench/run. Variables given with -e:
#   ratios   rows: index "label" ratio target          (ours / nginx, per scenario)
#   absolute rows: index "label" ours_MiB/s nginx_MiB/s (transfers only)
#   out      the PNG to write
#   has_abs  the number of rows in `absolute` (0: the second panel is left out)
set terminal pngcairo size 1400,620 font "DejaVu Sans,10" noenhanced
set output out
if (has_abs > 0) {
  set multiplot layout 1,2 title "harbolite-headless against nginx on loopback (bench/run)"
} else {
  set multiplot layout 1,1 title "harbolite-headless against nginx on loopback (bench/run)"
}

set style data histograms
set style fill solid 0.85 border -1
set boxwidth 0.7
set grid ytics
set xtics rotate by -30 left nomirror
set key top left

set title "ratio to nginx (higher is better); red marks: targets"
set ylabel "harbolite / nginx"
set yrange [0:*]
set offsets 0, 0, 0.1, 0
plot ratios using 3:xtic(2) title "ratio" lc rgb "#3b7dd8", \
     ratios using 1:4 with points pt 7 ps 1.6 lc rgb "#d62728" title "target", \
     ratios using 1:($3 + 0.04):(sprintf("%.2f", $3)) with labels notitle

if (has_abs > 0) {
  set title "throughput (MiB/s, median)"
  set ylabel "MiB/s"
  set style histogram clustered gap 1
  plot absolute using 3:xtic(2) title "harbolite" lc rgb "#3b7dd8", \
       absolute using 4 title "nginx" lc rgb "#2ca02c"
}

unset multiplot
