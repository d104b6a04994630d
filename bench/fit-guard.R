# Before/after check of a change that should leave the default fits alone
# (a faster route to the same choices): the default sindex() of each method
# on the designs of bench/selection.R, every replication kept, so that two
# runs can be compared replication by replication.
#
#   R_LIBS=LIB Rscript bench/fit-guard.R --out=FILE.rds [--reps=20] [--cores=2]
#       [--p=10,50] [--links=sin,square,exp] [--methods=plix,smave,sim]
#   Rscript bench/fit-guard.R --compare=BEFORE.rds,AFTER.rds
#
# The data are those of bench/selection.R (same seeds, n = 200).  The
# comparison prints, per design and method, the mean |cos| with the truth
# before and after, the largest change of it, the number of replications
# whose support is the same, and the median time of a fit.
args <- commandArgs(TRUE)
opt <- function(name, default) {
  hit <- grep(paste0("^--", name, "="), args, value = TRUE)
  if (length(hit)) sub(paste0("^--", name, "="), "", hit[length(hit)]) else default
}
cmp <- opt("compare", "")
if (nzchar(cmp)) {
  f <- strsplit(cmp, ",")[[1]]
  a <- readRDS(f[1]); b <- readRDS(f[2])
  key <- function(d) paste(d$p, d$link, d$method, d$rep)
  b <- b[match(key(a), key(b)), ]
  same <- mapply(identical, a$support, b$support)
  g <- interaction(a$p, a$link, a$method, drop = TRUE, lex.order = TRUE)
  out <- do.call(rbind, lapply(split(seq_len(nrow(a)), g), function(i) data.frame(
    p = a$p[i[1]], link = a$link[i[1]], method = a$method[i[1]],
    cos_before = mean(a$cos[i], na.rm = TRUE), cos_after = mean(b$cos[i], na.rm = TRUE),
    max_dcos = max(abs(a$cos[i] - b$cos[i]), na.rm = TRUE),
    same_support = sum(same[i]), reps = length(i),
    sec_before = median(a$seconds[i]), sec_after = median(b$seconds[i]))))
  out$dmean <- out$cos_after - out$cos_before
  print(out, row.names = FALSE, digits = 4)
  cat(sprintf("total fit seconds: before %.1f, after %.1f\n", sum(a$seconds), sum(b$seconds)))
  quit(save = "no")
}
reps <- as.integer(opt("reps", 20)); cores <- as.integer(opt("cores", 2))
ps <- as.integer(strsplit(opt("p", "10,50"), ",")[[1]])
links <- strsplit(opt("links", "sin,square,exp"), ",")[[1]]
methods <- strsplit(opt("methods", "plix,smave,sim"), ",")[[1]]
out <- opt("out", "build/bench/fit-guard.rds")
n <- 200L; seed <- 1L
Sys.setenv(OMP_NUM_THREADS = "1", OPENBLAS_NUM_THREADS = "1")
suppressPackageStartupMessages(library(sparseindex))
options(sparseindex.threads = 1L)
link_fun <- list(sin = sin, square = function(u) u^2, exp = exp)
link_sd <- c(sin = sqrt((1 - exp(-2)) / 2), square = sqrt(2),
             exp = sqrt(exp(2) - exp(1)))
# The data of bench/selection.R's replication `rep`.
simulate <- function(p, link, rep) {
  set.seed(seed * 100003L + rep * 101L + p)
  b0 <- c(3, -2, 1.5, double(p - 3))
  b0 <- b0 / sqrt(sum(b0^2))
  x <- matrix(stats::rnorm(n * p), n, p, dimnames = list(NULL, paste0("x", seq_len(p))))
  u <- drop(x %*% b0)
  y <- link_fun[[link]](u) + stats::rnorm(n, sd = link_sd[[link]] / 3)
  list(x = x, y = y, b0 = b0)
}
jobs <- expand.grid(rep = seq_len(reps), link = links, p = ps, stringsAsFactors = FALSE)
rows <- parallel::mclapply(seq_len(nrow(jobs)), function(i) {
  j <- jobs[i, ]
  d <- simulate(j$p, j$link, j$rep)
  do.call(rbind, lapply(methods, function(m) {
    t0 <- proc.time()[[3]]
    f <- tryCatch(suppressWarnings(suppressMessages(sindex(d$x, d$y, method = m))),
                  error = function(e) NULL)
    s <- proc.time()[[3]] - t0
    b <- if (is.null(f)) rep(NA_real_, j$p) else unname(coef(f))
    data.frame(p = j$p, link = j$link, rep = j$rep, method = m,
               cos = abs(sum(b * d$b0)) / sqrt(sum(b^2)),
               support = I(list(which(b != 0))), h = if (is.null(f)) NA else f$h,
               seconds = s)
  }))
}, mc.cores = cores, mc.preschedule = FALSE)
res <- do.call(rbind, rows)
dir.create(dirname(out), showWarnings = FALSE, recursive = TRUE)
saveRDS(res, out)
cat("saved", nrow(res), "fits to", out, "\n")
