# Variable selection and direction accuracy on simulated sparse
# single-index designs, against MAVE and the linear lasso.
#
#   R_LIBS=build/rlib Rscript bench/selection.R [--reps=50] [--p=10,50]
#       [--links=sin,square,exp] [--cores=4] [--n=200] [--seed=1]
#       [--out=build/bench/selection.md] [--relax=default] [--quick]
#
# --quick is --reps=4 --p=10 (a smoke run of a minute or two).  --relax=true
# or false passes relax = TRUE or FALSE to every sindex() and cv.sindex()
# call; default (the default) passes nothing, so each uses its own default.
#
# The designs: n = 200 rows of independent standard Gaussian predictors,
# p = 10 or 50; the true direction b0 is (3, -2, 1.5, 0, ..., 0) scaled to
# unit length (three active variables); y = g(x'b0) + e with the links
# sin(u), u^2 and exp(u) and Gaussian noise e whose standard deviation is a
# third of that of g(u) for u standard Gaussian (0.219, 0.471 and 0.721).
# Every replication draws new data from its own seed (seed + replication).
#
# The estimators, each on the same data:
# - sindex(x, y, method = m), the default fit, for m = plix, smave, sim;
# - cv.sindex(x, y, method = m), the default cross-validation (leave-one-out
#   errors of the link over the default grid), its choices coef(cv, s =
#   "min") and coef(cv, s = "1se");
# - MAVE::mave.compute(x, y, method = "meanMAVE", max.dim = 1), the
#   direction of dimension 1, scaled to unit length, as it is (dense) and
#   thresholded: coefficients with |b_k| < 0.1 on the unit direction are
#   set to 0.  MAVE's default screening is kept: with more than
#   n / log(n) predictors (37.7 at n = 200, so at p = 50) it first keeps
#   that many by a marginal screen;
# - glmnet::cv.glmnet(x, y) (10-fold, default settings) at lambda.1se: the
#   linear lasso's coefficient vector as a direction.  It cannot see a link
#   that is even around 0, such as u^2.
# "sim" has no penalty: its directions are dense, so its selection figures
# only show that.
#
# The figures, over the replications of a design:
# - cos: mean |cos| of the angle between the estimated and the true
#   direction (over the replications that gave a direction);
# - tpr, fpr: mean share of the active variables with a nonzero
#   coefficient, and of the inactive ones;
# - exact: share of the replications whose nonzero set is exactly {1, 2, 3};
# - none: replications whose coefficients are all 0 (no direction, so no
#   cos; the linear lasso on an even link, say);
# - errors: replications that stopped with an error (their figures are
#   left out); warned: replications that gave at least one warning;
# - seconds: mean elapsed seconds of the estimator (cv.sindex: the whole
#   cross-validation, both choices together), with the replications run on
#   `cores` processes side by side.
# The most frequent error and warning messages follow the table.

args <- commandArgs(TRUE)
opt <- function(name, default) {
  hit <- grep(paste0("^--", name, "="), args, value = TRUE)
  if (length(hit)) sub(paste0("^--", name, "="), "", hit[length(hit)]) else default
}
quick <- "--quick" %in% args
reps <- as.integer(opt("reps", if (quick) 4 else 50))
ps <- as.integer(strsplit(opt("p", if (quick) "10" else "10,50"), ",")[[1]])
links <- strsplit(opt("links", "sin,square,exp"), ",")[[1]]
cores <- min(4L, as.integer(opt("cores", 4)))
n <- as.integer(opt("n", 200))
seed <- as.integer(opt("seed", 1))
out_file <- opt("out", file.path("build", "bench", "selection.md"))
threshold <- 0.1
# --methods=plix,smave,sim: the sindex methods run; --cv=false leaves out
# their cross-validations and --peers=false MAVE and glmnet (a study of the
# default fits alone).  The rows by replication, with each estimator's
# support, are saved beside the table (.rds) for a comparison of two builds.
methods <- strsplit(opt("methods", "plix,smave,sim"), ",")[[1]]
with_cv <- opt("cv", "true") != "false"
with_peers <- opt("peers", "true") != "false"
relax_opt <- match.arg(opt("relax", "default"), c("default", "true", "false"))
relax_arg <- if (relax_opt == "default") list() else list(relax = relax_opt == "true")

Sys.setenv(OMP_NUM_THREADS = "1", OPENBLAS_NUM_THREADS = "1")
suppressPackageStartupMessages(library(sparseindex))
have_mave <- requireNamespace("MAVE", quietly = TRUE)
have_glmnet <- requireNamespace("glmnet", quietly = TRUE)

link_fun <- list(sin = sin, square = function(u) u^2, exp = exp)
# Standard deviation of g(u), u standard Gaussian: the noise is a third.
link_sd <- c(sin = sqrt((1 - exp(-2)) / 2), square = sqrt(2),
             exp = sqrt(exp(2) - exp(1)))
stopifnot(all(links %in% names(link_fun)))

simulate <- function(p, link, rep) {
  set.seed(seed * 100003L + rep * 101L + p)
  b0 <- c(3, -2, 1.5, double(p - 3))
  b0 <- b0 / sqrt(sum(b0^2))
  x <- matrix(stats::rnorm(n * p), n, p, dimnames = list(NULL, paste0("x", seq_len(p))))
  u <- drop(x %*% b0)
  y <- link_fun[[link]](u) + stats::rnorm(n, sd = link_sd[[link]] / 3)
  list(x = x, y = y, b0 = b0)
}

# Runs expr, counting its warnings (muffled) and catching its error.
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

cv_args <- function() {
  f <- names(formals(utils::getS3method("cv.sindex", "default")))
  if ("progress" %in% f) list(progress = FALSE) else list()
}

# The directions of every estimator on one data set: a list of entries
# with the direction (or NULL), the error, the warnings and the time.
estimate <- function(d) {
  res <- list()
  put <- function(name, a, dir = a$value) {
    res[[name]] <<- list(dir = if (is.null(dir)) NULL else as.numeric(dir),
                         error = a$error, warnings = a$warnings, seconds = a$seconds)
  }
  for (m in methods) {
    a <- attempt(do.call(sindex, c(list(d$x, d$y, method = m), relax_arg)))
    put(paste0(m, " sindex"), a, if (!is.null(a$value)) coef(a$value))
    if (!with_cv) next
    a <- attempt(do.call(cv.sindex, c(list(d$x, d$y, method = m), relax_arg, cv_args())))
    cv <- a$value
    put(paste0(m, " cv min"), a, if (!is.null(cv)) coef(cv, s = "min"))
    put(paste0(m, " cv 1se"), a, if (!is.null(cv)) coef(cv, s = "1se"))
  }
  if (have_mave && with_peers) {
    # MAVE announces its screening on the console; the note is dropped.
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
  if (have_glmnet && with_peers) {
    a <- attempt(glmnet::cv.glmnet(d$x, d$y))
    put("cv.glmnet 1se", a,
        if (!is.null(a$value)) as.numeric(stats::coef(a$value, s = "lambda.1se"))[-1L])
  }
  res
}

one_rep <- function(job) {
  d <- simulate(job$p, job$link, job$rep)
  est <- estimate(d)
  active <- d$b0 != 0
  rows <- lapply(names(est), function(nm) {
    e <- est[[nm]]
    ok <- !is.null(e$dir) && length(e$dir) == job$p && all(is.finite(e$dir))
    nz <- if (ok) e$dir != 0 else NA
    data.frame(
      p = job$p, link = job$link, rep = job$rep, estimator = nm,
      cos = if (ok && any(nz)) abs(sum(e$dir * d$b0)) / sqrt(sum(e$dir^2)) else NA_real_,
      tpr = if (ok) mean(nz[active]) else NA_real_,
      fpr = if (ok) mean(nz[!active]) else NA_real_,
      exact = if (ok) all(nz == active) else NA,
      support = if (ok) paste(which(nz), collapse = ",") else NA_character_,
      none = ok && !any(nz),
      error = !is.na(e$error), warned = length(e$warnings) > 0L,
      seconds = e$seconds, stringsAsFactors = FALSE)
  })
  msgs <- do.call(rbind, lapply(names(est), function(nm) {
    e <- est[[nm]]
    m <- c(if (!is.na(e$error)) paste("error:", e$error),
           if (length(e$warnings)) paste("warning:", unique(e$warnings)))
    if (length(m)) data.frame(estimator = sub(" cv (min|1se)$", " cv", nm),
                              message = m, stringsAsFactors = FALSE)
  }))
  if (!is.null(msgs)) msgs <- unique(msgs)
  list(rows = do.call(rbind, rows), msgs = msgs)
}

jobs <- list()
for (p in ps) for (link in links) for (r in seq_len(reps))
  jobs[[length(jobs) + 1L]] <- list(p = p, link = link, rep = r)

started <- proc.time()[[3]]
results <- parallel::mclapply(jobs, function(j)
  tryCatch(one_rep(j), error = function(e) list(rows = NULL, msgs = data.frame(
    estimator = "(replication)", message = paste("error:", conditionMessage(e))))),
  mc.cores = cores, mc.preschedule = FALSE)
elapsed <- proc.time()[[3]] - started
rows <- do.call(rbind, lapply(results, `[[`, "rows"))
msgs <- do.call(rbind, lapply(results, `[[`, "msgs"))

mean_na <- function(v) if (all(is.na(v))) NA_real_ else mean(v, na.rm = TRUE)
key <- interaction(rows$p, rows$link, rows$estimator, drop = TRUE, lex.order = TRUE)
summary_rows <- lapply(split(rows, key), function(g) data.frame(
  p = g$p[1], link = g$link[1], estimator = g$estimator[1],
  cos = mean_na(g$cos), tpr = mean_na(g$tpr), fpr = mean_na(g$fpr),
  exact = mean_na(as.numeric(g$exact)), none = sum(g$none), errors = sum(g$error),
  warned = sum(g$warned), seconds = mean(g$seconds), stringsAsFactors = FALSE))
tab <- do.call(rbind, summary_rows)
est_order <- unique(rows$estimator)
tab <- tab[order(tab$p, match(tab$link, links), match(tab$estimator, est_order)), ]

fmt <- function(v, d = 3) ifelse(is.na(v), "NA", formatC(v, digits = d, format = "f"))
md <- c(
  "# Selection and direction accuracy on simulated single-index designs", "",
  sprintf(paste0("n = %d, p = %s, links %s, %d replications each; noise sd a third ",
                 "of the link's; true direction (3, -2, 1.5, 0, ...) / |.|."),
          n, paste(ps, collapse = " and "), paste(links, collapse = ", "), reps),
  sprintf("sparseindex %s (%s); MAVE %s; glmnet %s; %s; %d processes; %.0f s in all.",
          utils::packageVersion("sparseindex"), dirname(system.file(package = "sparseindex")),
          if (have_mave) as.character(utils::packageVersion("MAVE")) else "not installed",
          if (have_glmnet) as.character(utils::packageVersion("glmnet")) else "not installed",
          R.version.string, cores, elapsed),
  sprintf("relax: %s.", switch(relax_opt, default = "each function's default",
                               true = "TRUE in every call", false = "FALSE in every call")),
  sprintf(paste0("cos: mean |cos| to the truth; tpr/fpr: share of active/inactive ",
                 "variables selected; exact: share of replications selecting exactly ",
                 "{1, 2, 3}; none: replications whose coefficients are all 0 (no direction; ",
                 "left out of cos); errors, warned: replications with an error, with a warning; ",
                 "seconds: mean per replication (cv: the whole cross-validation). ",
                 "Thresholded MAVE sets |b_k| < %g on the unit direction to 0; MAVE keeps its ",
                 "default screening to n / log(n) predictors (active at p = 50)."), threshold),
  "",
  "| p | link | estimator | cos | tpr | fpr | exact | none | errors | warned | seconds |",
  "|---:|---|---|---:|---:|---:|---:|---:|---:|---:|---:|",
  sprintf("| %d | %s | %s | %s | %s | %s | %s | %d | %d | %d | %s |", tab$p, tab$link,
          tab$estimator, fmt(tab$cos), fmt(tab$tpr), fmt(tab$fpr), fmt(tab$exact),
          tab$none, tab$errors, tab$warned, fmt(tab$seconds, 2)))
if (!is.null(msgs) && nrow(msgs)) {
  # The messages with their numbers cut out, so that one kind counts once.
  kind <- gsub("[-+]?[0-9][0-9.e+-]*", "#", msgs$message)
  counts <- sort(table(paste0(msgs$estimator, ": ", kind)), decreasing = TRUE)
  md <- c(md, "", "Most frequent messages (replications):", "",
          sprintf("- %d x %s", as.integer(counts), names(counts))[seq_len(min(15L, length(counts)))])
}
dir.create(dirname(out_file), recursive = TRUE, showWarnings = FALSE)
writeLines(md, out_file)
saveRDS(rows, sub("\\.md$", ".rds", out_file))
cat(md, sep = "\n")
