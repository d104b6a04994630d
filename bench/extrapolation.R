# The link beyond the range of the training index: test errors of candidate
# continuation rules on held-out points that fall beyond it.
#
#   R_LIBS=build/rlib OMP_THREAD_LIMIT=1 Rscript bench/extrapolation.R [--reps=20] [--cores=2]
#
# Every rule continues the fitted link from the nearer end e of the
# training index, from the end's local line (level a, slope b, bandwidth h:
# the line local_linear() continues), at distance d = |t - e|; "held m"
# keeps the level within the range of the fitted values widened by m times
# its width on either side:
#   widened     the line about e with its bandwidth widened to max(h, d)
#               (predict()'s rule before the bounded one); widened50 held 0.5
#   tangent     a + b d (local_linear()'s end lines)
#   flat        a
#   clamp25/50  the tangent held 0.25 / 0.5
#   decay25/50  a + b h (1 - exp(-d / h)), the slope fading over h, held
#               0.25 / 0.5
#   decayK_50   the slope fading over K h, held 0.5
#   decay2_yM   the slope fading over 2 h, the level held within the range
#               of the training response widened by M% (decay2_y25 is
#               predict()'s rule)
#   widened_yM  the widened line, held within the range of the training
#               response widened by M%
# Designs (simulations with a known link; test points drawn from the same
# distribution, 20000 per replication, those beyond the training range
# scored against the true link): index_data() of bench/common.R (sin(u) + u,
# n = 200, p = 10), a linear link (n = 40, p = 6, noise sd 0.4, as in
# test-bandwidth-choice.R), sin(u) with t(3) noise (n = 200, p = 10, sd 0.2 t3, one
# residual set to 10 times the noise sd), and the exponential design
# (exp(u), n = 400, p = 50, |beta| = 1.85, beta proportional to
# (3, 2, 1.5, 1, 0, ...), noise sd 1).  Real data with a held-out tail: the
# rows with the 5% lowest and 5% highest index of a fit to all rows are held
# out and the model refitted to the others; scored on the held-out rows
# against the observed response (Boston, airquality, mcycle, trees,
# quakes' mag ~ .).
local({
  file_arg <- grep("^--file=", commandArgs(FALSE), value = TRUE)
  source(file.path(dirname(sub("^--file=", "", file_arg[1L])), "common.R"))
}, envir = globalenv())
suppressPackageStartupMessages(library(sparseindex))
options(sparseindex.threads = 1L)
args <- commandArgs(TRUE)
opt <- function(name, default) {
  a <- grep(paste0("^--", name, "="), args, value = TRUE)
  if (length(a)) sub(".*=", "", a[1L]) else default
}
reps <- as.integer(opt("reps", 20))
cores <- as.integer(opt("cores", 2))
ns <- asNamespace("sparseindex")
rules <- c("widened", "widened50", "tangent", "flat", "clamp25", "clamp50", "decay25",
           "decay50", "decay15_50", "decay2_50", "decay3_50", "decay2_y0", "decay2_y25",
           "widened_y0", "widened_y25")

# Predictions of every rule at index values t of fit `fit` (on the
# response scale), and which t lie beyond the range.
rule_predictions <- function(fit, t) {
  u <- fit$index
  w <- fit$weights %||% rep(1, length(u))
  lo <- min(u); hi <- max(u)
  ends <- ns$engine_link(u, fit$y, w, fit$h, c(lo, hi), extrapolate = FALSE)
  out <- t < lo | t > hi
  e <- ifelse(t < (lo + hi) / 2, 1L, 2L)
  a <- ends$level[e]; b <- ends$slope[e]
  d <- ifelse(e == 1L, lo - t, t - hi)
  sgn <- ifelse(e == 1L, -1, 1)
  fr <- range(fit$fitted.values)
  clamp <- function(v, m) pmin(pmax(v, fr[1] - m * diff(fr)), fr[2] + m * diff(fr))
  yr <- range(fit$y[w > 0])
  yclamp <- function(v, m) pmin(pmax(v, yr[1] - m * diff(yr)), yr[2] + m * diff(yr))
  inside <- ns$engine_link(u, fit$y, w, fit$h, t, extrapolate = FALSE)$level
  old <- widened(u, fit$y, w, fit$h, t)
  tan <- a + b * sgn * d
  dec <- a + b * sgn * fit$h * (1 - exp(-d / fit$h))
  decay_by <- function(l) a + b * sgn * l * (1 - exp(-d / l))
  P <- cbind(widened = old, widened50 = clamp(old, 0.5), tangent = tan, flat = a, clamp25 = clamp(tan, 0.25),
             clamp50 = clamp(tan, 0.5), decay25 = clamp(dec, 0.25),
             decay50 = clamp(dec, 0.5), decay15_50 = clamp(decay_by(1.5 * fit$h), 0.5),
             decay2_50 = clamp(decay_by(2 * fit$h), 0.5),
             decay3_50 = clamp(decay_by(3 * fit$h), 0.5),
             decay2_y0 = yclamp(decay_by(2 * fit$h), 0),
             decay2_y25 = yclamp(decay_by(2 * fit$h), 0.25),
             widened_y0 = yclamp(old, 0), widened_y25 = yclamp(old, 0.25))
  P[!out, ] <- inside[!out]
  list(P = P, out = out)
}
# The line about the nearer end with the bandwidth max(h, d), at t.
widened <- function(u, y, w, h, t) {
  lo <- min(u); hi <- max(u)
  vapply(t, function(x) {
    e <- if (x < lo) lo else if (x > hi) hi else x
    k <- w * exp(-0.5 * (u - e)^2 / max(h, abs(x - e))^2)
    m <- sum(k * u) / sum(k); ybar <- sum(k * y) / sum(k)
    b <- sum(k * (u - m) * y) / sum(k * (u - m)^2)
    ybar + b * (x - m)
  }, 0)
}
`%||%` <- function(a, b) if (is.null(a)) b else a

simulate <- function(design, seed) {
  set.seed(seed)
  if (design == "sin+lin") {
    n <- 200; p <- 10; b0 <- c(3, -2, 1.5, double(p - 3)); b0 <- b0 / sqrt(sum(b0^2))
    g <- function(u) sin(u) + u; noise <- function(k) 0.3 * rnorm(k)
  } else if (design == "sin-t3") {
    n <- 200; p <- 10; b0 <- c(3, -2, 1.5, double(p - 3)); b0 <- b0 / sqrt(sum(b0^2))
    g <- sin; noise <- function(k) 0.2 * rt(k, 3)
  } else if (design == "linear") {
    n <- 40; p <- 6; b0 <- c(2, 1, 0, 0, 0, 0) / sqrt(5)
    g <- function(u) u; noise <- function(k) 0.4 * rnorm(k)
  } else {
    n <- 400; p <- 50; b0 <- c(3, 2, 1.5, 1, double(p - 4)); b0 <- 1.85 * b0 / sqrt(sum(b0^2))
    g <- exp; noise <- function(k) rnorm(k)
  }
  X <- matrix(rnorm(n * p), n, p)
  y <- g(drop(X %*% b0)) + noise(n)
  if (design == "sin-t3") y[1] <- y[1] + 2   # one gross error, 10 noise sd
  Xt <- matrix(rnorm(20000 * p), 20000, p)
  gt <- g(drop(Xt %*% b0))
  fit <- sindex(X, y)
  t <- predict(fit, newdata = Xt, type = "index")
  r <- rule_predictions(fit, t)
  if (!any(r$out)) return(NULL)
  data.frame(design = design, seed = seed, nout = sum(r$out),
             t(colMeans((r$P[r$out, , drop = FALSE] - gt[r$out])^2)))
}

real_sets <- function() {
  out <- list()
  if (requireNamespace("MASS", quietly = TRUE)) {
    out$Boston <- list(f = medv ~ ., d = MASS::Boston)
    out$mcycle <- list(f = accel ~ times, d = MASS::mcycle)
  }
  out$airquality <- list(f = Ozone ~ Solar.R + Wind + Temp,
                         d = na.omit(datasets::airquality))
  out$trees <- list(f = Volume ~ Girth + Height, d = datasets::trees)
  out$quakes <- list(f = mag ~ lat + long + depth + stations, d = datasets::quakes)
  out
}

real_tail <- function(name, set) {
  full <- sindex(set$f, data = set$d)
  u <- full$index
  k <- max(2L, ceiling(0.05 * length(u)))
  test <- c(order(u)[seq_len(k)], order(-u)[seq_len(k)])
  fit <- sindex(set$f, data = set$d[-test, ])
  t <- predict(fit, newdata = set$d[test, ], type = "index")
  r <- rule_predictions(fit, t)
  y <- model.response(model.frame(set$f, set$d[test, ]))
  data.frame(design = name, seed = NA, nout = sum(r$out),
             t(colMeans((r$P - y)^2)))
}

jobs <- expand.grid(design = c("sin+lin", "sin-t3", "exp", "linear"), seed = seq_len(reps),
                    stringsAsFactors = FALSE)
sim <- do.call(rbind, parallel::mclapply(seq_len(nrow(jobs)), function(k)
  tryCatch(simulate(jobs$design[k], jobs$seed[k]), error = function(e) NULL),
  mc.cores = cores))
agg <- aggregate(sim[, rules], list(design = sim$design), mean)
agg$nout <- aggregate(sim$nout, list(sim$design), mean)$x
show(agg, paste0("mean test MSE beyond the training range, ", reps, " replications"))
# Relative to the best rule per replication, geometric mean.
rel <- sim[, rules] / apply(sim[, rules], 1, min)
show(aggregate(log(rel), list(design = sim$design), function(v) exp(mean(v))),
     "geometric mean of MSE / best rule's, per replication")
rs <- real_sets()
real <- do.call(rbind, lapply(names(rs), function(nm) real_tail(nm, rs[[nm]])))
show(real, "held-out tails of real data: test MSE over the held-out rows")
relr <- real[, rules] / apply(real[, rules], 1, min)
all_rel <- rbind(aggregate(log(rel), list(design = sim$design), mean)[, rules], log(relr))
show(data.frame(t(exp(colMeans(all_rel))), check.names = FALSE),
     "geometric mean over the designs and data sets of MSE / best rule's")
