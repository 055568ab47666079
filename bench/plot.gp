# Requests per second and p99 latency against concurrency, one row per
# workload. Run as: gnuplot -e "dir='OUT'" bench/plot.gp
set terminal pngcairo size 1200,1200 font ",10"
set output dir.'/plot.png'
servers = "floor-static floor-dynamic daemon nginx-static nginx-php"
workloads = "zero note template"
titles = "'no notification' 'notification present' 'template query'"
set logscale x 2
set xtics (1, 8, 64)
set xrange [0.8:80]
set grid
set key top left
set multiplot layout 3,2
do for [i = 1:3] {
    w = word(workloads, i)
    set title 'requests/s, '.word(titles, i)
    set ylabel 'requests/s'
    set yrange [0:*]
    plot for [s in servers] dir.'/plot/'.w.'-'.s.'.dat' using 1:2 with linespoints lw 2 title s
    set title 'p99 latency, '.word(titles, i)
    set ylabel 'ms'
    set logscale y
    set yrange [*:*]
    plot for [s in servers] dir.'/plot/'.w.'-'.s.'.dat' using 1:3 with linespoints lw 2 title s
    unset logscale y
}
unset multiplot
