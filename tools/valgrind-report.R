# Reads the XML reports of valgrind's memcheck named on the command line and
# exits with status 1 when they hold a memory error of any origin, or a leak
# of ours; prints each such record with its allocation or access stack.
#
# Which leaks are ours: R does not free everything at exit (its heap, the
# thread-local storage of packages such as cli), so memcheck lists blocks of
# R's own as lost, and a suppression file could never name them all.  Every
# block whose allocation stack passes through sparseindex.so was requested
# by the library: .C allocates its copies of the arguments before it calls
# the routine, so their stacks do not hold a frame of ours, and the
# reference BLAS and LAPACK that the routines call allocate nothing.  The
# library keeps nothing between calls, so any such block still allocated at
# exit is a leak, whether memcheck calls it definitely, indirectly or
# possibly lost.  Frames are matched on their object file, which memcheck
# names in its XML whether or not the library has debugging information.
files <- commandArgs(trailingOnly = TRUE)
if (!length(files)) {
  cat("valgrind: no report found\n")
  quit(status = 1L)
}
ours <- "sparseindex.so"
tag <- function(x, name) {
  m <- regmatches(x, regexpr(sprintf("<%s>[^<]*</%s>", name, name), x))
  if (length(m)) sub(sprintf("^<%s>(.*)</%s>$", name, name), "\\1", m) else ""
}
bad <- 0L
for (f in files) {
  xml <- paste(readLines(f, warn = FALSE), collapse = "\n")
  if (!grepl("</valgrindoutput>", xml, fixed = TRUE)) {
    cat("valgrind: the report", f, "is incomplete (the process died?)\n")
    bad <- bad + 1L
    next
  }
  errors <- regmatches(xml, gregexpr("<error>.*?</error>", xml))[[1L]]
  for (e in errors) {
    kind <- tag(e, "kind")
    frames <- regmatches(e, gregexpr("<frame>.*?</frame>", e))[[1L]]
    objs <- vapply(frames, tag, "", "obj", USE.NAMES = FALSE)
    if (startsWith(kind, "Leak_") && !any(basename(objs) == ours)) next
    bad <- bad + 1L
    what <- if (nzchar(tag(e, "text"))) tag(e, "text") else tag(e, "what")
    cat("valgrind:", kind, "-", what, "\n")
    # The stack of the access (or of the allocation, for a leak), then the
    # allocation stack of the block it touched, when memcheck gives one.
    stacks <- regmatches(e, gregexpr("<stack>.*?</stack>", e))[[1L]]
    for (s in seq_along(stacks)) {
      if (s > 1L) cat("  ", tag(e, "auxwhat"), "\n")
      frames <- regmatches(stacks[s], gregexpr("<frame>.*?</frame>", stacks[s]))[[1L]]
      for (fr in utils::head(frames, 10L)) {
        fn <- tag(fr, "fn"); file <- tag(fr, "file"); line <- tag(fr, "line")
        cat("    ", if (nzchar(fn)) fn else "???",
            if (nzchar(file)) sprintf("(%s:%s)", file, line)
            else sprintf("(in %s)", tag(fr, "obj")), "\n")
      }
    }
  }
}
cat(sprintf("valgrind: %d memory error(s) or leak(s) of sparseindex\n", bad))
quit(status = if (bad > 0L) 1L else 0L)
