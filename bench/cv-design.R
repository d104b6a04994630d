# Time and grid status of a default cv.sindex() on the pinned designs of
# the cross-validation's speed targets, one thread each, side by side with
# the default sindex() fit on the same data:
#
#   R_LIBS=build/rlib OMP_THREAD_LIMIT=1 Rscript bench/cv-design.R
#       [--designs=sin1000,sin10000,cubic150] [--reps=1] [--seed=1]
#
# - sin1000:  n = 1000, p = 10, X ~ N(0, I), y = sin(x'b) + 0.2 e with
#             b = (2, 1, -1, 0, ...) / sqrt(6);
# - sin10000: the same with n = 10^4;
# - cubic150: n = 150, p = 200, X ~ N(0, Sigma), Sigma_ij = 0.3^|i-j|,
#             b proportional to (3, 2, 1.5, 1, 0, ...), y = u + u^3/6 + 0.5 e;
# - boston, airquality, mtcars, swiss, uscrime, quakes: real data sets
#             (response ~ every other variable; no true support).
# Prints, per design and replication: seconds of the default fit and of the
# cross-validation, the grid's size, its unconverged and failed points,
# the sizes of the min and 1se choices, and whether each is the true support.
args <- commandArgs(TRUE)
opt <- function(name, default) {
  hit <- grep(paste0("^--", name, "="), args, value = TRUE)
  if (length(hit)) sub(paste0("^--", name, "="), "", hit[length(hit)]) else default
}
designs <- strsplit(opt("designs", "sin1000,sin10000,cubic150"), ",")[[1]]
reps <- as.integer(opt("reps", "1"))
seed0 <- as.integer(opt("seed", "1"))
suppressPackageStartupMessages(library(sparseindex))

make <- function(design, seed) {
  set.seed(seed)
  if (design %in% c("sin1000", "sin10000")) {
    n <- if (design == "sin1000") 1000L else 10000L
    p <- 10L
    x <- matrix(rnorm(n * p), n, p)
    b <- c(2, 1, -1, rep(0, p - 3)) / sqrt(6)
    y <- sin(drop(x %*% b)) + 0.2 * rnorm(n)
  } else if (design == "cubic150") {
    n <- 150L; p <- 200L
    S <- 0.3^abs(outer(seq_len(p), seq_len(p), "-"))
    x <- matrix(rnorm(n * p), n, p) %*% chol(S)
    b <- c(3, 2, 1.5, 1, rep(0, p - 4))
    b <- b / sqrt(sum(b^2))
    u <- drop(x %*% b)
    y <- u + u^3 / 6 + 0.5 * rnorm(n)
  } else {
    d <- switch(design,
      boston = list(MASS::Boston, medv ~ .),
      airquality = list(stats::na.omit(datasets::airquality), Ozone ~ .),
      mtcars = list(datasets::mtcars, mpg ~ .),
      swiss = list(datasets::swiss, Fertility ~ .),
      uscrime = list(MASS::UScrime, y ~ .),
      quakes = list(datasets::quakes, mag ~ .),
      stop("unknown design ", design))
    mf <- stats::model.frame(d[[2]], d[[1]])
    x <- stats::model.matrix(d[[2]], mf)[, -1L, drop = FALSE]
    return(list(x = x, y = as.numeric(stats::model.response(mf)), support = NULL))
  }
  colnames(x) <- paste0("x", seq_len(ncol(x)))
  list(x = x, y = y, support = which(b != 0))
}

rows <- list()
for (design in designs) for (r in seq_len(reps)) {
  d <- make(design, seed0 + r - 1L)
  t_fit <- system.time(fit <- suppressWarnings(sindex(d$x, d$y)))[["elapsed"]]
  set.seed(seed0 + r)
  t_cv <- system.time(cv <- suppressWarnings(cv.sindex(d$x, d$y,
                                                       progress = FALSE)))[["elapsed"]]
  exact <- function(s) if (is.null(d$support)) NA else
    identical(unname(which(coef(cv, s = s) != 0)), d$support)
  rows[[length(rows) + 1L]] <- data.frame(
    design = design, rep = r, fit_s = t_fit, cv_s = t_cv,
    grid = length(cv$cvm), unconverged = sum(cv$status == "unconverged"),
    failed = sum(cv$status == "failed"),
    nz_min = sum(coef(cv, s = "min") != 0), nz_1se = sum(coef(cv, s = "1se") != 0),
    exact_min = exact("min"), exact_1se = exact("1se"))
  print(rows[[length(rows)]], row.names = FALSE)
}
out <- do.call(rbind, rows)
cat("\n")
print(out, row.names = FALSE, digits = 3)
cat("\nunconverged share of all grid points:",
    signif(sum(out$unconverged) / sum(out$grid), 3), "\n")
