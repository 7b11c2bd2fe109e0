# Round-trip time against batch size, one panel per transport.
# gnuplot -e "datafile='...'; outfile='...'" bench/roundtrip.gp
if (!exists("datafile")) datafile = 'roundtrip.dat'
if (!exists("outfile")) outfile = 'roundtrip.png'

set terminal pngcairo size 1200,520 font ",11"
set output outfile
set datafile missing '?'
set logscale xy
set xrange [0.7:1400]
set xtics ("1" 1, "10" 10, "100" 100, "1000" 1000)
set grid xtics ytics mytics
set xlabel "datarefs per exchange (batch size N)"
set ylabel "median round trip (µs)"
set key top left Left reverse
set multiplot layout 1,2 title "tarvo against a raw socket client, same bytes, same canned server"

do for [t in "tcp local"] {
    set title (t eq "tcp" ? "TCP loopback" : "local channel (abstract Unix socket)")
    plot datafile index t using 1:5 with linespoints lw 2 pt 9 title "N single gets", \
         ''       index t using 1:4 with linespoints lw 2 pt 5 title "unregistered batch", \
         ''       index t using 1:3 with linespoints lw 2 pt 7 title "registered batch", \
         ''       index t using 1:2 with linespoints lw 2 dt 2 pt 6 lc rgb "black" title "raw client (registered batch bytes)"
}
unset multiplot
