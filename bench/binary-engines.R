# The two engines of a binary fit side by side: the exact local likelihood
# and its linear-cost form (local scoring with the fast transform), each
# with its own choices, at sizes around the threshold where engine = "auto"
# switches from one to the other.
#
#   R_LIBS=build/rlib OMP_THREAD_LIMIT=1 Rscript bench/binary-engines.R
#       [--n=3000,5000,10000] [--links=logit,nonmono] [--seed=1]
#
# Design: x ~ N(0, S), S_jk = 0.5^|j - k|, p = 10; beta = (3, -2, 1.5, 0,
# ...) scaled so that u = x'beta has unit variance; P(y = 1 | x) =
# plogis(1.7 u) ("logit") or plogis(1.2 - 1.5 u^2) ("nonmono").  Each
# default fit (one thread) is timed, and scored on 20000 new rows by the
# mean |fitted - true probability|; also the chosen bandwidth, the support
# size and |cos| with the true direction.

args <- commandArgs(TRUE)
opt <- function(name, default) {
  hit <- grep(paste0("^--", name, "="), args, value = TRUE)
  if (length(hit)) sub(paste0("^--", name, "="), "", hit[length(hit)]) else default
}
ns <- as.integer(strsplit(opt("n", "3000,5000,10000"), ",")[[1]])
links <- strsplit(opt("links", "logit,nonmono"), ",")[[1]]
seed <- as.integer(opt("seed", 1))

Sys.setenv(OMP_NUM_THREADS = "1", OPENBLAS_NUM_THREADS = "1")
suppressPackageStartupMessages(library(sparseindex))
options(sparseindex.threads = 1L)

p <- 10
S <- 0.5^abs(outer(seq_len(p), seq_len(p), "-"))
b <- c(3, -2, 1.5, rep(0, p - 3))
b <- b / sqrt(drop(t(b) %*% S %*% b))
truth <- function(u, link) if (link == "logit") plogis(1.7 * u) else plogis(1.2 - 1.5 * u^2)

rows <- list()
for (n in ns) for (link in links) {
  set.seed(seed)
  x <- matrix(rnorm(n * p), n) %*% chol(S)
  y <- rbinom(n, 1, truth(drop(x %*% b), link))
  xt <- matrix(rnorm(20000 * p), 20000) %*% chol(S)
  pt <- truth(drop(xt %*% b), link)
  for (engine in c("exact", "fast")) {
    t <- system.time(f <- suppressWarnings(suppressMessages(
      sindex(x, y, family = "binomial", engine = engine))))[["elapsed"]]
    rows[[length(rows) + 1L]] <- data.frame(
      link = link, n = n, engine = engine, seconds = t, h = f$h,
      nonzero = sum(f$beta != 0),
      cos = abs(sum(f$coefficients * b)) / sqrt(sum(b^2)),
      error = mean(abs(predict(f, xt, type = "response") - pt)))
  }
}
print(format(do.call(rbind, rows), digits = 4), row.names = FALSE)
