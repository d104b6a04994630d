# Coverage study of the bootstrap intervals and the link bands.
#
# Simulated single-index data with a known sparse direction, as in the
# package's sindex_sim: n = 200, p = 10 standard normal predictors,
# beta = (3, -2, 1, 0, ..., 0) / sqrt(14), y = u + sin(2u) + e with
# u = x'beta and e normal with standard deviation 0.3.  For every data set
# and method the fit with its default settings, a pairs bootstrap of it, and:
#   - whether the 90% intervals (percentile, basic, normal) of each
#     coefficient cover the true one, and their widths;
#   - the share of the bootstrap replicates that select each variable, and
#     whether the fit itself selects it;
#   - the share of the points of a grid of the fitted index (the inner 90% of
#     it) at which the true link lies in the 95% pointwise bands: the band of
#     predict() given the fitted direction and the percentile band of the
#     bootstrap links.  The true link on the index of a fit is
#     g(c'beta + |beta * s| t), the truth along the true direction with the
#     centres c and scales s of the fit.  Also the coverage, by the band
#     given the direction, of what that band estimates: the smoother applied
#     to the true regression function at the data (cond_smoothed), and the
#     mean absolute smoothing bias between the two targets.
#
# Figures of a run of the fitting layer with adaptive, relaxed paths and
# the bandwidth chosen by leave-one-out (100 data sets, R = 100, 4
# processes: `Rscript bench/coverage.R 100 100 4 plix,sim 1`, 508 s for plix
# and 49 s for sim): coverage of the 90% intervals averaged over the active
# and the inactive coefficients (percentile / basic / normal), the mean
# width of the percentile intervals, the share of replicates that select an
# inactive variable (active ones: 1.000 for plix), and the share of the
# index grid covered by the 95% bands: given the direction (of the true link
# / of the smoothed truth it estimates) and the bootstrap band.
#
#   method  h       active          inactive        width act/inact  sel   band: given  smoothed  boot
#   plix    1 x     .87 .88 .91     1.0 .97 .98     .032 / .004      .047        .75      .96     .73
#   sim     1 x     .88 .90 .90     .87 .89 .89     .033 / .041      1           .75      .96     .73
#
# An earlier run of the first fitting layer (a fixed penalty fraction and
# Silverman's bandwidth, R = 200) gave .83/.85/.85 for the active
# coefficients of plix, selected inactive variables in 57% of replicates,
# and bands covering .34 of the true link: its bandwidth, Silverman's rule
# (about 0.37 here), was larger than the mean of 0.23 chosen now.
#
# At the default bandwidth the smoothing bias of the link (mean absolute
# 0.12, against a band half-width of about 0.09) keeps the bands off the
# true link although they cover their own target; at half the bandwidth
# the bias is 0.04 and the bands cover 85% of the grid.
#
# Run from the package root (at most 4 processes):
#   Rscript bench/coverage.R [datasets=100] [R=200] [cores=4] [methods=plix,smave,sim] [h_mult=1]
# h_mult multiplies the default bandwidth of the fits (h_mult < 1
# undersmooths, which shrinks the smoothing bias of the link).  It prints the
# tables and saves them in build/coverage-results-h<h_mult>.rds.

args <- commandArgs(trailingOnly = TRUE)
arg <- function(i, default) if (length(args) >= i) args[[i]] else default
n_sets <- as.integer(arg(1L, 100))
R <- as.integer(arg(2L, 200))
cores <- min(4L, as.integer(arg(3L, 4)))
methods <- strsplit(arg(4L, "plix,smave,sim"), ",", fixed = TRUE)[[1L]]
h_mult <- as.double(arg(5L, 1))

file_arg <- grep("^--file=", commandArgs(FALSE), value = TRUE)
here <- if (length(file_arg)) {
  dirname(normalizePath(sub("^--file=", "", file_arg[1L])))
} else "bench"
source(file.path(here, "common.R"))
use_sparseindex(bench_root())

n <- 200L
p <- 10L
beta0 <- c(3, -2, 1, rep(0, p - 3L)) / sqrt(14)
g0 <- function(v) v + sin(2 * v)
active <- beta0 != 0
level_ci <- 0.90
level_band <- 0.95

one_set <- function(i, method) {
  set.seed(1000L + i)
  x <- matrix(rnorm(n * p), n, p, dimnames = list(NULL, paste0("x", seq_len(p))))
  y <- g0(drop(x %*% beta0)) + 0.3 * rnorm(n)
  fit <- sindex(x, y, method = method)
  if (h_mult != 1) fit <- sindex(x, y, method = method, h = h_mult * fit$h)
  b <- sindex_boot(fit, R = R, progress = FALSE)
  # The truth with the sign of the fit.
  s <- if (sum(coef(fit) * beta0) < 0) -1 else 1
  truth <- s * beta0
  g <- function(v) g0(s * v)
  ci <- lapply(c(perc = "perc", basic = "basic", norm = "norm"), function(type)
    confint(b, level = level_ci, type = type))
  cover <- vapply(ci, function(m) m[, 1] <= truth & truth <= m[, 2], logical(p))
  width <- vapply(ci, function(m) m[, 2] - m[, 1], double(p))
  ok <- b$status == "ok"
  # The bands on the bootstrap grid, inside the central 90% of the index.
  t <- b$link$t
  inner <- t >= quantile(fit$index, 0.05) & t <= quantile(fit$index, 0.95)
  t <- t[inner]
  target <- g(sum(fit$center * truth) + sqrt(sum((truth * fit$scale)^2)) * t)
  cond <- sparseindex:::link_band(fit, t, level = level_band)
  a <- (1 - level_band) / 2
  boot_band <- apply(b$link$replicates[ok, inner, drop = FALSE], 2L, quantile,
                     probs = c(a, 1 - a), names = FALSE)
  # What the band given the direction aims at: the smoother applied to the
  # true regression function at the data, E(g_hat(t) | x, index).
  L <- sparseindex:::equivalent_kernel(fit$index, rep(1, n), fit$h, t)
  smoothed <- drop(g0(drop(x %*% beta0)) %*% L)
  list(cover = cover, width = width,
       band_smoothed = mean(cond$lower <= smoothed & smoothed <= cond$upper),
       bias = mean(abs(smoothed - target)), h = fit$h,
       freq = colMeans(b$selected[ok, , drop = FALSE]),
       selected = coef(fit) != 0,
       band_cond = mean(cond$lower <= target & target <= cond$upper),
       band_boot = mean(boot_band[1L, ] <= target & target <= boot_band[2L, ]),
       width_cond = mean(cond$upper - cond$lower),
       width_boot = mean(boot_band[2L, ] - boot_band[1L, ]),
       status = table(factor(b$status, c("ok", "unconverged", "failed"))),
       cosine = abs(sum(coef(fit) * beta0)))
}

RNGkind("L'Ecuyer-CMRG")
results <- list()
for (method in methods) {
  start <- now()
  res <- parallel::mclapply(seq_len(n_sets), one_set, method = method,
                            mc.cores = cores, mc.preschedule = FALSE)
  bad <- vapply(res, inherits, NA, "try-error")
  if (any(bad)) message(method, ": ", sum(bad), " data sets failed: ",
                        conditionMessage(attr(res[[which(bad)[1]]], "condition")))
  res <- res[!bad]
  elapsed <- now() - start
  # Means over the data sets; an interval that could not be formed (the
  # normal one needs two replicates that converged) is left out.
  avg <- function(what) apply(simplify2array(lapply(res, `[[`, what)), 1:2,
                              mean, na.rm = TRUE)
  cover <- avg("cover")
  width <- avg("width")
  freq <- Reduce(`+`, lapply(res, `[[`, "freq")) / length(res)
  sel <- Reduce(`+`, lapply(res, `[[`, "selected")) / length(res)
  status <- Reduce(`+`, lapply(res, `[[`, "status"))
  per_var <- data.frame(truth = round(beta0, 3), cover, width = width,
                        boot_selected = freq, fit_selected = sel,
                        row.names = paste0("x", seq_len(p)))
  groups <- rbind(
    active = c(colMeans(cover[active, , drop = FALSE]),
               colMeans(width[active, , drop = FALSE]),
               boot_selected = mean(freq[active]), fit_selected = mean(sel[active])),
    inactive = c(colMeans(cover[!active, , drop = FALSE]),
                 colMeans(width[!active, , drop = FALSE]),
                 boot_selected = mean(freq[!active]), fit_selected = mean(sel[!active])))
  colnames(groups)[1:6] <- c(paste0("cover_", colnames(cover)),
                             paste0("width_", colnames(width)))
  bands <- c(cond = mean(vapply(res, `[[`, 0, "band_cond")),
             cond_smoothed = mean(vapply(res, `[[`, 0, "band_smoothed")),
             mean_abs_bias = mean(vapply(res, `[[`, 0, "bias")),
             h = mean(vapply(res, `[[`, 0, "h")),
             boot = mean(vapply(res, `[[`, 0, "band_boot")),
             width_cond = mean(vapply(res, `[[`, 0, "width_cond")),
             width_boot = mean(vapply(res, `[[`, 0, "width_boot")))
  cat("\n== ", method, ", h = ", h_mult, " x default: ", length(res),
      " data sets, R = ", R, " replicates, ",
      format(elapsed, digits = 3), " s ==\n", sep = "")
  cat("Replicates ok / unconverged / failed: ", paste(status, collapse = " / "), "\n", sep = "")
  cat("Mean |cos| between fitted and true direction: ",
      format(mean(vapply(res, `[[`, 0, "cosine")), digits = 4), "\n", sep = "")
  cat("Coverage of the ", 100 * level_ci, "% intervals, mean widths, selection shares:\n", sep = "")
  print(round(per_var, 3))
  print(round(groups, 3))
  cat("Share of the grid of the index covered by the ", 100 * level_band,
      "% pointwise bands (given the direction / bootstrap),\nthe mean smoothing bias, the mean bandwidth and the bands' mean widths:\n", sep = "")
  print(round(bands, 3))
  results[[method]] <- list(per_var = per_var, groups = groups, bands = bands,
                            status = status, elapsed = elapsed)
}
results$settings <- list(n = n, p = p, beta = beta0, datasets = n_sets, R = R,
                         h_mult = h_mult,
                         level_ci = level_ci, level_band = level_band,
                         tree = tree_version(), date = format(Sys.time(), tz = "UTC"))
out_dir <- file.path(bench_root(), "build")
dir.create(out_dir, showWarnings = FALSE)
saveRDS(results, file.path(out_dir, paste0("coverage-results-h", h_mult, ".rds")))
