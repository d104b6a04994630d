# Time and peak memory of a default fit at large n, on one thread:
#
#   Rscript bench/large-memory.R [--n=1e6] [--p=10] [--reps=3] [--lib=PATH]
#       [--base=PATH] [--robust=both|true|false]
#       [--out=build/bench/large-memory.md]
#
# The design is bench/common.R's index_data(n, p) (sine link, three active
# variables, seed 1).  Every measurement runs in a fresh R process under
# /usr/bin/time -v, with OMP_THREAD_LIMIT=1 and sparseindex.threads = 1:
#   seconds   elapsed time of sindex(X, y) in the child;
#   peak      the child's maximum resident set size minus that of a child
#             that makes the same X and y and fits nothing (an empty R
#             session with X made), as a multiple of object.size(X);
#   cos, size |cos| between the fitted and the true direction, and the
#             number of variables selected.
# Medians over --reps children.  --base=PATH runs the same measurements on
# the package installed in PATH as well (before/after, side by side, in one
# run); --lib=PATH measures the package there instead of build/rlib.
# --robust=false fits with robust = FALSE, --robust=both (the default) this
# tree both ways (the base as it fits by default).
# Targets: under 10 s, peak at most 6 times object.size(X).
args <- commandArgs(TRUE)
opt <- function(name, default) {
  hit <- grep(paste0("^--", name, "="), args, value = TRUE)
  if (length(hit)) sub(paste0("^--", name, "="), "", hit[length(hit)]) else default
}
script <- normalizePath(sub("^--file=", "", grep("^--file=", commandArgs(FALSE),
                                                   value = TRUE)[1L]))
root <- dirname(dirname(script))
n <- as.numeric(opt("n", 1e6))
p <- as.integer(opt("p", 10))

child <- opt("child", "")
if (nzchar(child)) {
  source(file.path(root, "bench", "common.R"))
  d <- index_data(n, p)
  if (child == "fit") {
    suppressPackageStartupMessages(library(sparseindex, lib.loc = opt("lib", "")))
    options(sparseindex.threads = 1L)
    rob <- opt("robust", "")
    t0 <- proc.time()[[3L]]
    f <- if (rob == "false") sindex(d$X, d$y, robust = FALSE) else sindex(d$X, d$y)
    sec <- proc.time()[[3L]] - t0
    b <- f$coefficients
    cat(sprintf("RESULT %.3f %.6f %d %.0f\n", sec,
                abs(sum(b * d$beta0)) / sqrt(sum(b^2)), sum(b != 0),
                as.numeric(object.size(d$X))))
  } else {
    cat(sprintf("RESULT NA NA NA %.0f\n", as.numeric(object.size(d$X))))
  }
  quit(save = "no")
}

if (!file.exists("/usr/bin/time")) stop("bench/large-memory.R needs /usr/bin/time")
reps <- as.integer(opt("reps", 3))
lib <- normalizePath(opt("lib", file.path(root, "build", "rlib")))
base <- opt("base", "")
out <- opt("out", file.path(root, "build", "bench", "large-memory.md"))
dir.create(dirname(out), recursive = TRUE, showWarnings = FALSE)

# One child: its RESULT line and its maximum resident set (MB).
run_child <- function(kind, lib, robust = "") {
  log <- tempfile()
  env <- c("OMP_THREAD_LIMIT=1", "OMP_NUM_THREADS=1", "OPENBLAS_NUM_THREADS=1")
  res <- system2("/usr/bin/time", c("-v", file.path(R.home("bin"), "Rscript"),
                                    shQuote(script), paste0("--child=", kind),
                                    paste0("--n=", n), paste0("--p=", p),
                                    paste0("--lib=", shQuote(lib)),
                                    if (nzchar(robust)) paste0("--robust=", robust)),
                 stdout = TRUE, stderr = log, env = env)
  err <- readLines(log)
  unlink(log)
  line <- grep("^RESULT", res, value = TRUE)
  if (!length(line)) stop("the child failed:\n", paste(c(res, err), collapse = "\n"))
  v <- suppressWarnings(as.numeric(strsplit(line, " ")[[1L]][-1L]))   # "NA" for the empty child
  rss <- as.numeric(sub(".*: *", "", grep("Maximum resident set size", err, value = TRUE)))
  list(seconds = v[1L], cos = v[2L], size = v[3L], xbytes = v[4L], rss_mb = rss / 1024)
}

measure <- function(lib, label, robust = "") {
  empty <- stats::median(vapply(seq_len(reps), function(i) run_child("empty", lib)$rss_mb, 0))
  fits <- lapply(seq_len(reps), function(i) run_child("fit", lib, robust))
  get <- function(k) vapply(fits, `[[`, 0, k)
  xmb <- fits[[1L]]$xbytes / 2^20
  data.frame(build = label, seconds = stats::median(get("seconds")),
             peak_mb = stats::median(get("rss_mb")) - empty,
             peak_ratio = (stats::median(get("rss_mb")) - empty) / xmb,
             x_mb = xmb, cos = stats::median(get("cos")),
             size = stats::median(get("size")))
}

robust <- opt("robust", "both")
tab <- NULL
if (robust %in% c("both", "true")) tab <- measure(lib, "this tree")
if (robust %in% c("both", "false"))
  tab <- rbind(tab, measure(lib, "this tree, robust = FALSE", "false"))
if (nzchar(base)) tab <- rbind(measure(normalizePath(base), "base"), tab)
md <- c(sprintf("n = %g, p = %d, one thread, medians of %d fresh processes each", n, p, reps),
        "", "| build | seconds | peak MB | peak / size(X) | size(X) MB | cos | size |",
        "|---|---|---|---|---|---|---|",
        sprintf("| %s | %.2f | %.0f | %.2f | %.0f | %.6f | %d |", tab$build, tab$seconds,
                tab$peak_mb, tab$peak_ratio, tab$x_mb, tab$cos, as.integer(tab$size)),
        "", "Targets: under 10 s; peak at most 6 x size(X).")
writeLines(md)
writeLines(md, out)
