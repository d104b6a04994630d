# The accuracy of the fast engine's kernel sums: the largest error of every
# sum F_k(t) = sum_i q_i K(u_i, t) (u_i - t)^k (k = 0, 1, 2) against the
# term-by-term sum, less the terms beyond the cut-off (kernel values below
# e^-50 of the nearest source's, left out by design), relative to the sum
# of the absolute terms within it, over index
# shapes, bandwidths and sizes, with every box expanded (direct = 0) and
# with the compiled default.  The help states the bound these stay within.
#   Rscript bench/fast-accuracy.R
source(file.path(local({
  f <- grep("^--file=", commandArgs(FALSE), value = TRUE)
  if (length(f)) dirname(sub("^--file=", "", f[1L])) else "bench"
}), "common.R"))
use_sparseindex()
suppressPackageStartupMessages(library(sparseindex))
# The exact sums, the sums of their absolute terms within the cut-off
# (kernel values at least e^-50 of the nearest source's) and those of the
# terms beyond it, which the fast engine leaves out by design.
brute <- function(u, q, kmax, t, h) {
  D <- outer(u, t, "-")
  K <- exp(-0.5 / (h * h) * D^2)
  near <- K >= exp(-50) * rep(apply(K, 2L, max), each = length(u))
  S <- A <- Far <- NULL
  for (s in seq_along(kmax)) for (k in 0:kmax[s]) {
    terms <- q[, s] * K * D^k
    S <- rbind(S, colSums(terms))
    A <- rbind(A, colSums(abs(terms) * near))
    Far <- rbind(Far, colSums(abs(terms) * !near))
  }
  list(S = S, A = A, Far = Far)
}
rows <- list()
set.seed(1)
for (n in c(200, 2000)) for (shape in c("normal", "clusters", "heavy")) {
  u <- switch(shape, normal = rnorm(n),
              clusters = c(rnorm(n / 2, -3, 0.01), rnorm(n / 2, 3, 0.3)),
              heavy = rt(n, 2))
  for (hm in c(0.02, 0.1, 0.5, 3)) for (direct in list(0L, NULL)) {
    h <- hm * sd(u)
    w <- runif(n)
    q <- cbind(w, w * rnorm(n), w * rnorm(n)^2)
    kmax <- c(2L, 1L, 0L)
    t <- u
    got <- .Call("si_fast_sums", as.double(u), q, kmax, as.double(t), h, FALSE,
                 1L, direct, PACKAGE = "sparseindex")
    ex <- brute(u, q, kmax, t, h)
    rel <- pmax(abs(got - ex$S) - ex$Far, 0) / pmax(ex$A, 1e-300)
    rows[[length(rows) + 1L]] <- data.frame(
      n = n, shape = shape, h_over_sd = hm,
      boxes = if (is.null(direct)) "default" else "all expanded",
      worst = signif(max(rel), 3), median = signif(stats::median(rel), 3))
  }
}
res <- do.call(rbind, rows)
print(res, row.names = FALSE)
cat("\nlargest relative error over all cases:", format(max(res$worst), digits = 3), "\n")
