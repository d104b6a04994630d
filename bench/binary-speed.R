# The time of a default binary fit, sindex(x, y, family = "binomial"),
# against a default gaussian fit of the same size, one thread, and where
# the binary fit spends it.
#
#   R_LIBS=build/rlib OMP_THREAD_LIMIT=1 Rscript bench/binary-speed.R
#       [--n=1000] [--p=10] [--seeds=1,2,3,4,5] [--reps=3] [--lib=PATH]
#       [--engine=auto] [--profile] [--real]
#
# Design: x ~ N(0, S), S_jk = 0.5^|j - k|; beta = (3, -2, 1.5, 0, ...),
# scaled so that u = x'beta has unit variance.  For each seed, a binary
# response y ~ Bernoulli(plogis(1.7 u)) (true AUC about 0.85) and a
# gaussian one y = sin(u) + N(0, 0.3^2) on the same x.  Each fit is timed
# --reps times (elapsed seconds, the median kept); the table gives both
# medians per seed and their ratio, and the last line the median ratio
# over seeds.  --lib loads sparseindex from another library (to time an
# older build side by side); --profile adds Rprof's top functions of one
# binary fit; --real adds the default binary fits of MASS::Pima.tr (type),
# MASS::biopsy (class, complete cases) and MASS::birthwt (low), whose
# nearly separated classes (biopsy) make the local Newton steps long.

args <- commandArgs(TRUE)
opt <- function(name, default) {
  hit <- grep(paste0("^--", name, "="), args, value = TRUE)
  if (length(hit)) sub(paste0("^--", name, "="), "", hit[length(hit)]) else default
}
n <- as.integer(opt("n", 1000))
p <- as.integer(opt("p", 10))
seeds <- as.integer(strsplit(opt("seeds", "1,2,3,4,5"), ",")[[1]])
reps <- as.integer(opt("reps", 3))
lib <- opt("lib", "")
engine <- opt("engine", "auto")

Sys.setenv(OMP_NUM_THREADS = "1", OPENBLAS_NUM_THREADS = "1")
suppressPackageStartupMessages(
  if (nzchar(lib)) library(sparseindex, lib.loc = lib) else library(sparseindex))
options(sparseindex.threads = 1L)

design <- function(seed) {
  set.seed(seed)
  S <- 0.5^abs(outer(seq_len(p), seq_len(p), "-"))
  x <- matrix(rnorm(n * p), n) %*% chol(S)
  colnames(x) <- paste0("x", seq_len(p))
  b <- c(3, -2, 1.5, rep(0, p - 3))
  b <- b / sqrt(drop(t(b) %*% S %*% b))
  u <- drop(x %*% b)
  list(x = x, yb = rbinom(n, 1, plogis(1.7 * u)), yg = sin(u) + rnorm(n, sd = 0.3))
}
elapsed <- function(f) median(vapply(seq_len(reps), function(i)
  system.time(suppressMessages(suppressWarnings(f())))[["elapsed"]], 0))

rows <- lapply(seeds, function(s) {
  d <- design(s)
  tg <- elapsed(function() sindex(d$x, d$yg, engine = engine))
  tb <- elapsed(function() sindex(d$x, d$yb, family = "binomial", engine = engine))
  data.frame(seed = s, gaussian = tg, binomial = tb, ratio = tb / tg)
})
tab <- do.call(rbind, rows)
cat(sprintf("sparseindex %s from %s; n = %d, p = %d, engine = %s, one thread, median of %d\n",
            as.character(utils::packageVersion("sparseindex")),
            dirname(system.file(package = "sparseindex")), n, p, engine, reps))
print(format(tab, digits = 3), row.names = FALSE)
cat(sprintf("median ratio binomial / gaussian: %.2f\n", median(tab$ratio)))

if ("--profile" %in% args) {
  d <- design(seeds[1L])
  f <- tempfile()
  Rprof(f, interval = 0.005)
  invisible(suppressMessages(sindex(d$x, d$yb, family = "binomial", engine = engine)))
  Rprof(NULL)
  print(utils::head(summaryRprof(f)$by.total, 20))
}

if ("--real" %in% args && requireNamespace("MASS", quietly = TRUE)) {
  bi <- stats::na.omit(MASS::biopsy)
  bi$ID <- NULL
  bw <- MASS::birthwt
  bw$race <- factor(bw$race)
  bw$bwt <- NULL
  real <- list(Pima.tr = list(type ~ ., MASS::Pima.tr), biopsy = list(class ~ ., bi),
               birthwt = list(low ~ ., bw))
  tr <- do.call(rbind, lapply(names(real), function(nm) {
    d <- real[[nm]]
    data.frame(data = nm, n = nrow(d[[2]]), seconds = elapsed(function()
      sindex(d[[1]], data = d[[2]], family = "binomial", engine = engine)))
  }))
  print(format(tr, digits = 3), row.names = FALSE)
}
