# Robust fitting against gross errors: the default fit (robust = TRUE)
# side by side with the least-squares fit (robust = FALSE) and MAVE, on the
# designs of bench/selection.R with and without one gross error.
#
#   R_LIBS=build/rlib Rscript bench/robust.R [--reps=20] [--p=10,50]
#       [--links=sin,square,exp] [--gross=0,10,30] [--cores=2] [--n=200]
#       [--seed=1] [--out=build/bench/robust.md]
#
# The designs are those of bench/selection.R, drawn from the same seeds:
# n = 200 rows of independent standard Gaussian predictors, p = 10 or 50,
# b0 proportional to (3, -2, 1.5, 0, ..., 0), y = g(x'b0) + e with
# g = sin, u^2 or exp and Gaussian noise of a third of the spread of g(u)
# (sd 0.219, 0.471, 0.721).  Then, for --gross=k > 0, one observation
# (drawn at random, with a random sign) gets the error k times that
# standard deviation: k = 0 is the clean design.
#
# The estimators, on the same data:
# - sindex(x, y): the default fit, robust;
# - sindex(x, y, robust = FALSE): least squares;
# - MAVE::mave.compute(x, y, method = "meanMAVE", max.dim = 1), its
#   direction of dimension 1 (dense), when MAVE is installed.
#
# The figures per design and estimator, over the replications:
# - cos, min_cos: mean and smallest |cos| of the angle between the
#   estimated and the true direction (the constant model counts as 0);
# - ge_099: share of replications with |cos| >= 0.99;
# - nz, exact: mean number of nonzero coefficients and share whose nonzero
#   set is exactly {1, 2, 3};
# - applied: share of the robust fits that left observations out, and
#   out: mean number left out; hit: share of the gross errors left out;
# - seconds: mean elapsed seconds per fit (replications on `cores`
#   processes side by side, one thread each).

args <- commandArgs(TRUE)
opt <- function(name, default) {
  hit <- grep(paste0("^--", name, "="), args, value = TRUE)
  if (length(hit)) sub(paste0("^--", name, "="), "", hit[length(hit)]) else default
}
num_list <- function(s) as.numeric(strsplit(s, ",")[[1]])
reps <- as.integer(opt("reps", 20))
ps <- as.integer(num_list(opt("p", "10,50")))
links <- strsplit(opt("links", "sin,square,exp"), ",")[[1]]
gross <- num_list(opt("gross", "0,10,30"))
cores <- min(4L, as.integer(opt("cores", 2)))
n <- as.integer(opt("n", 200))
seed <- as.integer(opt("seed", 1))
out_file <- opt("out", file.path("build", "bench", "robust.md"))

Sys.setenv(OMP_NUM_THREADS = "1", OPENBLAS_NUM_THREADS = "1")
suppressPackageStartupMessages(library(sparseindex))
have_mave <- requireNamespace("MAVE", quietly = TRUE)

link_fun <- list(sin = sin, square = function(u) u^2, exp = exp)
link_sd <- c(sin = sqrt((1 - exp(-2)) / 2), square = sqrt(2),
             exp = sqrt(exp(2) - exp(1)))
stopifnot(all(links %in% names(link_fun)))

# The data of bench/selection.R (same seed, same draws), then the gross
# error: observation i's noise becomes k noise standard deviations.
simulate <- function(p, link, rep, k) {
  set.seed(seed * 100003L + rep * 101L + p)
  b0 <- c(3, -2, 1.5, double(p - 3))
  b0 <- b0 / sqrt(sum(b0^2))
  x <- matrix(stats::rnorm(n * p), n, p, dimnames = list(NULL, paste0("x", seq_len(p))))
  u <- drop(x %*% b0)
  sd <- link_sd[[link]] / 3
  e <- stats::rnorm(n, sd = sd)
  i <- sample.int(n, 1L)
  if (k > 0) e[i] <- sample(c(-1, 1), 1L) * k * sd
  list(x = x, y = link_fun[[link]](u) + e, b0 = b0, i = if (k > 0) i else NA)
}

timed <- function(expr) {
  t0 <- proc.time()[[3]]
  value <- tryCatch(suppressMessages(suppressWarnings(expr)), error = function(e) NULL)
  list(value = value, seconds = proc.time()[[3]] - t0)
}

# Each replication runs in a fresh process: the first fit there pays for
# loading and compiling the package's functions, which a warm-up fit (on
# data with a gross error, so that the robust path runs too) takes out of
# the times compared.
warm_up <- function() {
  set.seed(0)
  x <- matrix(stats::rnorm(240), 60, 4)
  y <- sin(x[, 1]) + stats::rnorm(60, sd = 0.1)
  y[1] <- 5
  invisible(suppressWarnings(list(sindex(x, y), sindex(x, y, robust = FALSE))))
}

one_rep <- function(job) {
  warm_up()
  d <- simulate(job$p, job$link, job$rep, job$k)
  row <- function(name, dir, seconds, fit = NULL) {
    ok <- !is.null(dir) && all(is.finite(dir))
    nz <- if (ok) dir != 0 else NA
    rob <- fit$robustness
    left <- if (isTRUE(rob$applied)) which(rob$weights == 0) else integer(0)
    data.frame(p = job$p, link = job$link, gross = job$k, rep = job$rep,
               estimator = name,
               cos = if (ok && any(nz)) abs(sum(dir * d$b0)) / sqrt(sum(dir^2)) else 0,
               nz = if (ok) sum(nz) else NA, exact = if (ok) all(nz == (d$b0 != 0)) else NA,
               applied = if (is.null(fit)) NA else length(left) > 0,
               out = if (is.null(fit)) NA else length(left),
               hit = if (is.null(fit) || is.na(d$i)) NA else d$i %in% left,
               seconds = seconds, stringsAsFactors = FALSE)
  }
  # The two sindex() fits alternate in order from one replication to the
  # next, so that neither is favoured by what the other leaves in memory.
  if (job$rep %% 2L == 0L) {
    b <- timed(sindex(d$x, d$y, robust = FALSE))
    a <- timed(sindex(d$x, d$y))
  } else {
    a <- timed(sindex(d$x, d$y))
    b <- timed(sindex(d$x, d$y, robust = FALSE))
  }
  r1 <- row("sindex (robust)", if (!is.null(a$value)) coef(a$value), a$seconds, a$value)
  r2 <- row("sindex robust = FALSE", if (!is.null(b$value)) coef(b$value), b$seconds)
  r2$applied <- r2$out <- r2$hit <- NA
  rows <- list(r1, r2)
  if (have_mave) {
    m <- timed({
      utils::capture.output(v <- MAVE::mave.compute(d$x, d$y, method = "meanMAVE",
                                                    max.dim = 1))
      v
    })
    dir <- if (!is.null(m$value)) as.numeric(m$value$dir[[1]])
    rows[[3]] <- row("meanMAVE", dir, m$seconds)
  }
  do.call(rbind, rows)
}

jobs <- list()
for (k in gross) for (p in ps) for (link in links) for (r in seq_len(reps))
  jobs[[length(jobs) + 1L]] <- list(p = p, link = link, rep = r, k = k)

started <- proc.time()[[3]]
res <- parallel::mclapply(jobs, one_rep, mc.cores = cores, mc.preschedule = FALSE)
bad <- vapply(res, inherits, TRUE, "try-error")
if (any(bad)) stop("replications failed: ", conditionMessage(attr(res[[which(bad)[1]]], "condition")))
rows <- do.call(rbind, res)
elapsed <- proc.time()[[3]] - started

mean_na <- function(v) if (all(is.na(v))) NA_real_ else mean(v, na.rm = TRUE)
key <- interaction(rows$gross, rows$p, rows$link, rows$estimator, drop = TRUE, lex.order = TRUE)
tab <- do.call(rbind, lapply(split(rows, key), function(g) data.frame(
  gross = g$gross[1], p = g$p[1], link = g$link[1], estimator = g$estimator[1],
  cos = mean(g$cos), min_cos = min(g$cos), ge_099 = mean(g$cos >= 0.99),
  nz = mean_na(g$nz), exact = mean_na(as.numeric(g$exact)),
  applied = mean_na(as.numeric(g$applied)), out = mean_na(g$out),
  hit = mean_na(as.numeric(g$hit)), seconds = mean(g$seconds),
  stringsAsFactors = FALSE)))
est_order <- unique(rows$estimator)
tab <- tab[order(tab$gross, tab$p, match(tab$link, links),
                 match(tab$estimator, est_order)), ]

fmt <- function(v, d = 3) ifelse(is.na(v), "", formatC(v, digits = d, format = "f"))
md <- c(
  sprintf("Robust fitting: %d replications per design, n = %d, seed %d, sparseindex %s, %s.",
          reps, n, seed, as.character(utils::packageVersion("sparseindex")),
          if (have_mave) "MAVE installed" else "MAVE not installed"),
  "", "| gross | p | link | estimator | cos | min cos | >= 0.99 | nz | exact | applied | out | hit | seconds |",
  "|---:|---:|---|---|---:|---:|---:|---:|---:|---:|---:|---:|---:|",
  sprintf("| %g | %d | %s | %s | %s | %s | %s | %s | %s | %s | %s | %s | %s |",
          tab$gross, tab$p, tab$link, tab$estimator, fmt(tab$cos, 4), fmt(tab$min_cos, 4),
          fmt(tab$ge_099, 2), fmt(tab$nz, 2), fmt(tab$exact, 2), fmt(tab$applied, 2),
          fmt(tab$out, 2), fmt(tab$hit, 2), fmt(tab$seconds, 2)),
  "", sprintf("Elapsed: %.0f s on %d cores.", elapsed, cores))

# Clean designs: the robust default against least squares, as ratios.
clean <- tab[tab$gross == 0, ]
if (nrow(clean)) {
  ratio <- do.call(rbind, lapply(split(clean, interaction(clean$p, clean$link, drop = TRUE)),
    function(g) {
      r <- g[g$estimator == "sindex (robust)", ]
      l <- g[g$estimator == "sindex robust = FALSE", ]
      data.frame(p = r$p, link = r$link, cos = r$cos / l$cos, nz = r$nz / l$nz,
                 seconds = r$seconds / l$seconds)
    }))
  md <- c(md, "", "Clean designs, robust default over least squares:", "",
          "| p | link | cos | nz | seconds |", "|---:|---|---:|---:|---:|",
          sprintf("| %d | %s | %s | %s | %s |", ratio$p, ratio$link, fmt(ratio$cos, 4),
                  fmt(ratio$nz, 3), fmt(ratio$seconds, 2)))
}
dir.create(dirname(out_file), recursive = TRUE, showWarnings = FALSE)
writeLines(md, out_file)
saveRDS(rows, sub("\\.md$", ".rds", out_file))
cat(md, sep = "\n")
