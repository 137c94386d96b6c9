# Chart for bench/run: four panels, each left empty when its part was not run.
# Variables given with -e:
#   dir    the folder of report.py's data files:
#            dl.dat    "scenario" ours nginx caddy lighttpd python node      (MiB/s)
#            ul.dat    "scenario" ours nginx_256k nginx_1m lighttpd dd       (MiB/s)
#            list.dat  items ours_p50_ms nginx_p50_ms ours_rss_MiB json_MiB
#            conns.dat connections ours_rss_MiB nginx_rss_MiB ours_p99_ms nginx_p99_ms
#   n_dl, n_ul, n_list, n_conns  their line counts
#   out    the PNG to write
set terminal pngcairo size 1600,1150 font "DejaVu Sans,10" noenhanced
set output out
set datafile missing "?"
set multiplot layout 2,2 title "harbolite-headless against its peers on loopback (bench/run; medians)"

set style fill solid 0.85 border -1
set grid ytics
set key top left

# ---- transfers: every peer, clustered per scenario --------------------------------------
set style data histograms
set style histogram clustered gap 1.5
set boxwidth 0.9
set yrange [0:*]
set ylabel "MiB/s"
set xtics nomirror
set key below horizontal
if (n_dl > 0) {
  set title "downloads (higher is better)"
  plot dir."/dl.dat" using 2:xtic(1) title "harbolite" lc rgb "#3b7dd8", \
       "" using 3 title "nginx" lc rgb "#2ca02c", \
       "" using 4 title "caddy" lc rgb "#17becf", \
       "" using 5 title "lighttpd" lc rgb "#ff7f0e", \
       "" using 6 title "python3 http.server" lc rgb "#9467bd", \
       "" using 7 title "node http-server" lc rgb "#8c564b"
} else {
  set multiplot next
}
if (n_ul > 0) {
  set title "uploads (higher is better; dd: the page cache's limit)"
  plot dir."/ul.dat" using 2:xtic(1) title "harbolite" lc rgb "#3b7dd8", \
       "" using 3 title "nginx 256k" lc rgb "#2ca02c", \
       "" using 4 title "nginx 1m" lc rgb "#98df8a", \
       "" using 5 title "lighttpd" lc rgb "#ff7f0e", \
       "" using 6 title "dd (page cache)" lc rgb "#7f7f7f"
} else {
  set multiplot next
}

# ---- growth curves ----------------------------------------------------------------------
set style data linespoints
set logscale x
set format x "%.0s%c"
set key inside top left vertical
if (n_list > 0) {
  set title "GET /api/list: time per request and host RSS against items"
  set xlabel "items"
  set ylabel "ms per request (wrk median, 8 connections)"
  set logscale y
  set yrange [*:*]
  set y2label "harbolite RSS (MiB)"
  set y2tics
  set y2range [0:*]
  plot dir."/list.dat" using 1:2 axes x1y1 title "harbolite ms" lw 2 pt 7 lc rgb "#3b7dd8", \
       "" using 1:3 axes x1y1 title "nginx ms (same JSON)" lw 2 pt 5 lc rgb "#2ca02c", \
       "" using 1:4 axes x1y2 title "harbolite RSS MiB" lw 2 dt 2 pt 6 lc rgb "#d62728"
  unset logscale y
  unset y2tics
  unset y2label
} else {
  set multiplot next
}
if (n_conns > 0) {
  set title "idle keep-alive connections: server RSS and ping p99"
  unset logscale x
  set format x "%g"
  set xlabel "open idle connections"
  set ylabel "server RSS (MiB)"
  set yrange [0:*]
  set y2label "ping p99 (ms)"
  set y2tics
  set y2range [0:*]
  plot dir."/conns.dat" using 1:2 axes x1y1 title "harbolite RSS" lw 2 pt 7 lc rgb "#3b7dd8", \
       "" using 1:3 axes x1y1 title "nginx RSS (master + workers)" lw 2 pt 5 lc rgb "#2ca02c", \
       "" using 1:4 axes x1y2 title "harbolite ping p99" lw 2 dt 2 pt 6 lc rgb "#3b7dd8", \
       "" using 1:5 axes x1y2 title "nginx ping p99" lw 2 dt 2 pt 4 lc rgb "#2ca02c"
}

unset multiplot
