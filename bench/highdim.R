# Variable selection and direction accuracy with as many predictors as
# observations or more, against the linear lasso and MAVE.
#
#   R_LIBS=build/rlib Rscript bench/highdim.R [--reps=20] [--cores=3]
#       [--designs=cubic,sin,square] [--cv] [--seed=1]
#       [--out=build/bench/highdim.md]
#
# The designs share their predictors and support: X ~ N(0, Sigma) with
# Sigma_ij = 0.3^|i - j|, the true direction b0 proportional to
# (3, 2, 1.5, 1, 0, ..., 0) (four active variables), u = X b0 and
# - cubic:  n = 150, p = 200,  y = u + u^3 / 6 + 0.5 e;
# - sin:    n = 150, p = 500,  y = sin(u) + 0.2 e;
# - square: n = 200, p = 1000, y = u^2 + 0.5 e;
# e standard Gaussian.  Every replication draws new data from its own seed.
#
# The estimators, each on the same data:
# - sindex(x, y), the default fit (plix, the penalty chosen along the
#   default path);
# - with --cv, cv.sindex(x, y) (5-fold, the default grid): coef(cv, s =
#   "min") and coef(cv, s = "1se");
# - glmnet::cv.glmnet(x, y) at lambda.1se: the linear lasso's coefficients
#   as a direction (blind to the even link u^2);
# - MAVE::mave.compute(x, y, method = "meanMAVE", max.dim = 1), with its
#   default screening to n / log(n) predictors, as it is and with
#   |b_k| < 0.1 of the unit direction set to 0.
# The figures, over the replications of a design: mean |cos| to b0 (over
# the replications with a direction), exact (share whose nonzero set is
# exactly the four active variables), the mean and largest number of
# nonzero coefficients, how many kept more than 20, errors, warned (at
# least one warning) and mean seconds (replications run `cores` at a time,
# one thread each).

args <- commandArgs(TRUE)
opt <- function(name, default) {
  hit <- grep(paste0("^--", name, "="), args, value = TRUE)
  if (length(hit)) sub(paste0("^--", name, "="), "", hit[length(hit)]) else default
}
reps <- as.integer(opt("reps", 20))
cores <- min(3L, as.integer(opt("cores", 3)))
seed <- as.integer(opt("seed", 1))
with_cv <- "--cv" %in% args
designs <- strsplit(opt("designs", "cubic,sin,square"), ",")[[1]]
out_file <- opt("out", file.path("build", "bench", "highdim.md"))

Sys.setenv(OMP_NUM_THREADS = "1", OPENBLAS_NUM_THREADS = "1",
           OMP_THREAD_LIMIT = "1")
suppressPackageStartupMessages(library(sparseindex))
options(sparseindex.threads = 1L)
have_mave <- requireNamespace("MAVE", quietly = TRUE)
have_glmnet <- requireNamespace("glmnet", quietly = TRUE)
threshold <- 0.1

design_list <- list(
  cubic = list(n = 150L, p = 200L, g = function(u) u + u^3 / 6, sd = 0.5),
  sin = list(n = 150L, p = 500L, g = sin, sd = 0.2),
  square = list(n = 200L, p = 1000L, g = function(u) u^2, sd = 0.5))
stopifnot(all(designs %in% names(design_list)))

simulate <- function(name, rep) {
  dz <- design_list[[name]]
  set.seed(seed * 100003L + rep * 101L + match(name, names(design_list)))
  p <- dz$p
  # AR(1) predictors: x_j = 0.3 x_{j-1} + sqrt(1 - 0.09) z_j has
  # corr(x_i, x_j) = 0.3^|i - j| without a p x p factor.
  z <- matrix(stats::rnorm(dz$n * p), dz$n, p)
  x <- z
  for (j in seq_len(p)[-1L]) x[, j] <- 0.3 * x[, j - 1L] + sqrt(1 - 0.09) * z[, j]
  colnames(x) <- paste0("x", seq_len(p))
  b0 <- c(3, 2, 1.5, 1, double(p - 4L))
  b0 <- b0 / sqrt(sum(b0^2))
  u <- drop(x %*% b0)
  list(x = x, y = dz$g(u) + dz$sd * stats::rnorm(dz$n), b0 = b0)
}

attempt <- function(expr) {
  warns <- character(0)
  t0 <- proc.time()[[3]]
  value <- tryCatch(withCallingHandlers(expr, warning = function(w) {
    warns <<- c(warns, conditionMessage(w))
    invokeRestart("muffleWarning")
  }), error = function(e) e)
  list(value = if (inherits(value, "error")) NULL else value,
       error = if (inherits(value, "error")) conditionMessage(value) else NA_character_,
       warnings = warns, seconds = proc.time()[[3]] - t0)
}

estimate <- function(d) {
  res <- list()
  put <- function(name, a, dir) {
    res[[name]] <<- list(dir = if (is.null(dir)) NULL else as.numeric(dir),
                         error = a$error, warnings = a$warnings, seconds = a$seconds)
  }
  a <- attempt(sindex(d$x, d$y))
  put("sindex", a, if (!is.null(a$value)) coef(a$value))
  if (with_cv) {
    a <- attempt(cv.sindex(d$x, d$y, progress = FALSE))
    put("cv.sindex min", a, if (!is.null(a$value)) coef(a$value, s = "min"))
    put("cv.sindex 1se", a, if (!is.null(a$value)) coef(a$value, s = "1se"))
  }
  if (have_glmnet) {
    a <- attempt(glmnet::cv.glmnet(d$x, d$y))
    put("cv.glmnet 1se", a,
        if (!is.null(a$value)) as.numeric(stats::coef(a$value, s = "lambda.1se"))[-1L])
  }
  if (have_mave) {
    a <- attempt({
      utils::capture.output(v <- MAVE::mave.compute(d$x, d$y, method = "meanMAVE",
                                                    max.dim = 1))
      v
    })
    dir <- if (!is.null(a$value)) {
      v <- as.numeric(a$value$dir[[1]])
      v / sqrt(sum(v^2))
    }
    put("meanMAVE", a, dir)
    put(sprintf("meanMAVE thresholded %g", threshold), a,
        if (!is.null(dir)) ifelse(abs(dir) < threshold, 0, dir))
  }
  res
}

one_rep <- function(job) {
  d <- simulate(job$design, job$rep)
  est <- estimate(d)
  active <- d$b0 != 0
  rows <- lapply(names(est), function(nm) {
    e <- est[[nm]]
    ok <- !is.null(e$dir) && length(e$dir) == length(d$b0) && all(is.finite(e$dir))
    nz <- if (ok) e$dir != 0 else NA
    data.frame(design = job$design, rep = job$rep, estimator = nm,
               cos = if (ok && any(nz)) abs(sum(e$dir * d$b0)) / sqrt(sum(e$dir^2)) else NA_real_,
               exact = if (ok) all(nz == active) else NA,
               size = if (ok) sum(nz) else NA_integer_,
               error = !is.na(e$error), warned = length(e$warnings) > 0L,
               seconds = e$seconds, stringsAsFactors = FALSE)
  })
  msgs <- do.call(rbind, lapply(names(est), function(nm) {
    e <- est[[nm]]
    m <- c(if (!is.na(e$error)) paste("error:", e$error),
           if (length(e$warnings)) paste("warning:", unique(e$warnings)))
    if (length(m)) data.frame(estimator = sub(" (min|1se)$", "", nm), message = m,
                              stringsAsFactors = FALSE)
  }))
  list(rows = do.call(rbind, rows), msgs = if (!is.null(msgs)) unique(msgs))
}

jobs <- list()
for (dn in designs) for (r in seq_len(reps)) jobs[[length(jobs) + 1L]] <- list(design = dn, rep = r)
started <- proc.time()[[3]]
results <- parallel::mclapply(jobs, function(j)
  tryCatch(one_rep(j), error = function(e) list(rows = NULL, msgs = data.frame(
    estimator = "(replication)", message = paste("error:", conditionMessage(e))))),
  mc.cores = cores, mc.preschedule = FALSE)
elapsed <- proc.time()[[3]] - started
rows <- do.call(rbind, lapply(results, `[[`, "rows"))
msgs <- do.call(rbind, lapply(results, `[[`, "msgs"))

mean_na <- function(v) if (all(is.na(v))) NA_real_ else mean(v, na.rm = TRUE)
max_na <- function(v) if (all(is.na(v))) NA_real_ else max(v, na.rm = TRUE)
key <- interaction(rows$design, rows$estimator, drop = TRUE, lex.order = TRUE)
tab <- do.call(rbind, lapply(split(rows, key), function(g) data.frame(
  design = g$design[1], estimator = g$estimator[1], cos = mean_na(g$cos),
  exact = mean_na(as.numeric(g$exact)), size = mean_na(g$size),
  max_size = max_na(g$size), over20 = sum(g$size > 20, na.rm = TRUE),
  errors = sum(g$error), warned = sum(g$warned), seconds = mean(g$seconds),
  stringsAsFactors = FALSE)))
est_order <- unique(rows$estimator)
tab <- tab[order(match(tab$design, designs), match(tab$estimator, est_order)), ]

fmt <- function(v, d = 3) ifelse(is.na(v), "NA", formatC(v, digits = d, format = "f"))
desc <- vapply(designs, function(dn) {
  dz <- design_list[[dn]]
  sprintf("%s (n = %d, p = %d)", dn, dz$n, dz$p)
}, "")
md <- c("# Selection with p >= n", "",
        sprintf(paste0("%d replications of %s; Sigma_ij = 0.3^|i-j|, b0 ~ (3, 2, 1.5, 1, 0, ...). ",
                       "sparseindex %s, %s, %d cores, %.0f s elapsed, seed %d."),
                reps, paste(desc, collapse = ", "), as.character(utils::packageVersion("sparseindex")),
                R.version.string, cores, elapsed, seed), "",
        "| design | estimator | mean abs cos | exact | mean size | max size | > 20 | errors | warned | seconds |",
        "|---|---|---:|---:|---:|---:|---:|---:|---:|---:|",
        sprintf("| %s | %s | %s | %s | %s | %s | %d | %d | %d | %s |", tab$design, tab$estimator,
                fmt(tab$cos, 4), fmt(tab$exact, 2), fmt(tab$size, 1), fmt(tab$max_size, 0),
                tab$over20, tab$errors, tab$warned, fmt(tab$seconds, 1)))
if (!is.null(msgs) && nrow(msgs)) {
  cnt <- sort(table(paste0(msgs$estimator, ": ", msgs$message)), decreasing = TRUE)
  md <- c(md, "", "Messages (replications):", "",
          sprintf("- %d x %s", as.integer(cnt), substr(names(cnt), 1L, 300L)))
}
dir.create(dirname(out_file), recursive = TRUE, showWarnings = FALSE)
writeLines(md, out_file)
saveRDS(rows, sub("\\.md$", ".rds", out_file))
cat(md, sep = "\n")
