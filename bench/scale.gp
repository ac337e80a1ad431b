# Called by bench/scale_plot.sh with data (a folder of .dat files), out
# (where the SVGs go) and cores (the core counts measured, e.g. "15 2").
set terminal svg size 1100,440 dynamic enhanced font "sans,12" background "white"
set grid
set key top left
set logscale x 2
set logscale y
set pointsize 0.8
n = words(cores)
file(kind, i) = data."/".kind."-".word(cores, i).".dat"

set output out."/scale-readfile.svg"
set multiplot layout 1,2 title "64 MiB readFiles in flight"
set xtics (1, 8, 32, 128)
set xrange [0.8:160]
set xlabel "readFiles in flight"
set title "agent peak RSS over idle"
set ylabel "MiB"
plot for [i=1:n] file("readfile", i) using 1:2 with linespoints lw 2 lc i title "agent, ".word(cores, i)." cores", \
     1024 with lines dashtype 2 lc rgb "red" title "goal: 1 GiB"
set title "total time, every reply checked"
set ylabel "seconds"
plot for [i=1:n] file("readfile", i) using 1:3 with linespoints lw 2 lc i title "agent, ".word(cores, i)." cores", \
     for [i=1:n] file("readfile", i) using 1:4 with linespoints dashtype 3 lc i title "floor: one pipe, sendfile, ".word(cores, i)." cores"
unset multiplot

set output out."/scale-lstat.svg"
set multiplot layout 1,2 title "lstat requests in flight"
set xtics (1, 8, 32, 64, 120)
set xrange [0.8:150]
set xlabel "requests in flight"
set title "throughput"
set ylabel "requests per second"
set key bottom right
plot for [i=1:n] file("lstat", i) using 1:2 with linespoints lw 2 lc i title "agent, ".word(cores, i)." cores", \
     for [i=1:n] file("lstat", i) using 1:3 with lines dashtype 3 lc i title "bare lstat loop, one thread, ".word(cores, i)." cores", \
     for [i=1:n] file("lstat", i) using 1:($3 * 0.2) with lines dashtype 2 lc i title "goal: 0.2 x bare loop, ".word(cores, i)." cores"
set title "p99 latency"
set ylabel "ms"
set key top left
plot for [i=1:n] file("lstat", i) using 1:4 with linespoints lw 2 lc i title "agent, ".word(cores, i)." cores", \
     5 with lines dashtype 2 lc rgb "red" title "goal: 5 ms"
unset multiplot
