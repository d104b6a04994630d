# Default fits and cross-validations on real data sets: whether they run,
# converge and agree with themselves, and how well they predict out of
# sample against the linear model and the linear lasso.
#
#   R_LIBS=build/rlib Rscript bench/realdata.R [--cores=4] [--seed=1]
#       [--data=boston,diabetes,airquality,mtcars,swiss,uscrime]
#       [--methods=plix,smave,sim] [--folds=5] [--out=build/bench/realdata.md]
#       [--relax=default] [--robust=default] [--quick]
#
# --quick runs mtcars, swiss and airquality only.  --relax=true or false
# passes relax = TRUE or FALSE to every sindex() and cv.sindex() call;
# default (the default) passes nothing, so each uses its own default.
#
# The data (response ~ every other variable, as numeric predictors):
# - boston:     MASS::Boston, medv ~ . (506 x 13);
# - diabetes:   lars::diabetes, y ~ x (442 x 10; skipped without lars);
# - airquality: complete cases of airquality, Ozone ~ . (111 x 5);
# - mtcars:     mpg ~ . (32 x 10);
# - swiss:      Fertility ~ . (47 x 5), datasets;
# - uscrime:    MASS::UScrime, y ~ . (47 x 15), more predictors for its size.
#
# For each data set and method, on all the data:
# - fit: sindex(x, y, method = m) with its defaults: error, number of
#   warnings, converged, elapsed seconds;
# - cv loo: cv.sindex(x, y, method = m, nfolds = NULL), the leave-one-out
#   errors of the fit (the direction's own fit charged for through its
#   linearised hat matrix); cv 5-fold: the same with nfolds = 5, the default
#   (folds drawn after set.seed(seed)): error, warnings, the sign agreement of the min and 1se
#   directions (share of coefficients of equal sign, 0 counting as a sign
#   of its own), the cosine between them, and the elapsed time relative to
#   the one default fit.
# Out of sample: 5 folds fixed by the seed; every estimator is fitted on
# four and predicts the fifth (cv.sindex with the same inner settings), and
# its mean squared error over all the rows is divided by that of the better
# of lm() and glmnet::cv.glmnet() (lambda.1se, its default) on the same
# folds.  A fold whose fit fails, or whose predictions are not finite, is
# left out of that estimator's error and of its baseline, and counted.
# Elapsed times are those of processes run `cores` at a time.

args <- commandArgs(TRUE)
opt <- function(name, default) {
  hit <- grep(paste0("^--", name, "="), args, value = TRUE)
  if (length(hit)) sub(paste0("^--", name, "="), "", hit[length(hit)]) else default
}
quick <- "--quick" %in% args
all_data <- c("boston", "diabetes", "airquality", "mtcars", "swiss", "uscrime")
sets <- strsplit(opt("data", if (quick) "airquality,mtcars,swiss" else
                       paste(all_data, collapse = ",")), ",")[[1]]
methods <- strsplit(opt("methods", "plix,smave,sim"), ",")[[1]]
cores <- min(4L, as.integer(opt("cores", 4)))
seed <- as.integer(opt("seed", 1))
K <- as.integer(opt("folds", 5))
out_file <- opt("out", file.path("build", "bench", "realdata.md"))
stopifnot(all(sets %in% all_data))
relax_opt <- match.arg(opt("relax", "default"), c("default", "true", "false"))
relax_arg <- if (relax_opt == "default") list() else list(relax = relax_opt == "true")
# --robust=true or false likewise passes robust = TRUE or FALSE (with the
# --relax setting) to every sindex() and cv.sindex() call.
robust_opt <- match.arg(opt("robust", "default"), c("default", "true", "false"))
if (robust_opt != "default") relax_arg$robust <- robust_opt == "true"

Sys.setenv(OMP_NUM_THREADS = "1", OPENBLAS_NUM_THREADS = "1")
suppressPackageStartupMessages(library(sparseindex))
have_glmnet <- requireNamespace("glmnet", quietly = TRUE)

load_data <- function(name) {
  xy <- function(formula, data) {
    mf <- stats::model.frame(formula, data)
    x <- stats::model.matrix(formula, mf)[, -1L, drop = FALSE]
    storage.mode(x) <- "double"
    list(x = x, y = as.numeric(stats::model.response(mf)))
  }
  switch(name,
    boston = xy(medv ~ ., MASS::Boston),
    diabetes = {
      if (!requireNamespace("lars", quietly = TRUE)) return(NULL)
      e <- new.env()
      utils::data("diabetes", package = "lars", envir = e)
      x <- unclass(e$diabetes$x)
      x <- matrix(as.numeric(x), nrow(x), dimnames = list(NULL, colnames(x)))
      list(x = x, y = as.numeric(e$diabetes$y))
    },
    airquality = xy(Ozone ~ ., stats::na.omit(datasets::airquality)),
    mtcars = xy(mpg ~ ., datasets::mtcars),
    swiss = xy(Fertility ~ ., datasets::swiss),
    uscrime = xy(y ~ ., MASS::UScrime))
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

cv_extra <- function() {
  f <- names(formals(utils::getS3method("cv.sindex", "default")))
  if ("progress" %in% f) list(progress = FALSE) else list()
}
run_cv <- function(x, y, m, nfolds, inner_seed) {
  set.seed(inner_seed)
  do.call(cv.sindex, c(list(x, y, method = m),
                       list(nfolds = nfolds), relax_arg, cv_extra()))
}

# Whether a fit converged: NA for no fit, or a fit that does not say.
converged <- function(fit)
  if (is.null(fit) || is.null(fit$converged)) NA else isTRUE(fit$converged)

# On all the data: the default fit and both cross-validations of each method.
full_job <- function(name, d) {
  rows <- list(); msgs <- list()
  for (m in methods) {
    f <- attempt(do.call(sindex, c(list(d$x, d$y, method = m), relax_arg)))
    rows[[length(rows) + 1L]] <- data.frame(
      data = name, method = m, estimator = "fit", error = !is.na(f$error),
      warnings = length(f$warnings),
      converged = converged(f$value),
      sign_agree = NA_real_, cos_min_1se = NA_real_, seconds = f$seconds,
      time_ratio = 1, stringsAsFactors = FALSE)
    msgs[[length(msgs) + 1L]] <- c(if (!is.na(f$error)) paste(m, "fit error:", f$error),
                                   if (length(f$warnings)) paste(m, "fit warning:", unique(f$warnings)))
    for (cvk in list(list(label = "cv loo", nfolds = NULL), list(label = "cv 5-fold", nfolds = 5L))) {
      a <- attempt(run_cv(d$x, d$y, m, cvk$nfolds, seed))
      cv <- a$value
      b1 <- if (!is.null(cv)) as.numeric(coef(cv, s = "min"))
      b2 <- if (!is.null(cv)) as.numeric(coef(cv, s = "1se"))
      rows[[length(rows) + 1L]] <- data.frame(
        data = name, method = m, estimator = cvk$label, error = !is.na(a$error),
        warnings = length(a$warnings),
        converged = if (!is.null(cv)) converged(cv$fit) && converged(cv$fit.1se) else NA,
        sign_agree = if (!is.null(cv)) mean(sign(b1) == sign(b2)) else NA_real_,
        cos_min_1se = if (!is.null(cv)) sum(b1 * b2) / sqrt(sum(b1^2) * sum(b2^2)) else NA_real_,
        seconds = a$seconds, time_ratio = a$seconds / f$seconds, stringsAsFactors = FALSE)
      msgs[[length(msgs) + 1L]] <- c(
        if (!is.na(a$error)) paste(m, cvk$label, "error:", a$error),
        if (length(a$warnings)) paste(m, cvk$label, "warning:", unique(a$warnings)))
    }
  }
  list(full = do.call(rbind, rows), msgs = unlist(msgs))
}

# One outer fold: every estimator fitted without the fold predicts it.
fold_job <- function(name, d, folds, k) {
  tr <- folds != k; te <- !tr
  xtr <- d$x[tr, , drop = FALSE]; ytr <- d$y[tr]
  xte <- d$x[te, , drop = FALSE]
  preds <- list(); msgs <- character(0)
  keep <- function(label, a, pred_fun) {
    p <- if (!is.null(a$value)) tryCatch(suppressWarnings(as.numeric(pred_fun(a$value))),
                                         error = function(e) NULL)
    if (!is.null(p) && (length(p) != sum(te) || !all(is.finite(p)))) p <- NULL
    preds[[label]] <<- p
    msgs <<- c(msgs, if (!is.na(a$error)) paste(label, "error:", a$error))
  }
  keep("lm", attempt(stats::lm.fit(cbind(1, xtr), ytr)),
       function(f) drop(cbind(1, xte) %*% ifelse(is.na(f$coefficients), 0, f$coefficients)))
  if (have_glmnet) {
    set.seed(seed + k)
    keep("cv.glmnet", attempt(glmnet::cv.glmnet(xtr, ytr)),
         function(f) stats::predict(f, xte, s = "lambda.1se"))
  }
  for (m in methods) {
    keep(paste(m, "fit"), attempt(do.call(sindex, c(list(xtr, ytr, method = m), relax_arg))),
         function(f) stats::predict(f, xte))
    for (cvk in list(list(label = "loo", nfolds = NULL), list(label = "5-fold", nfolds = 5L))) {
      a <- attempt(run_cv(xtr, ytr, m, cvk$nfolds, seed + k))
      keep(paste(m, cvk$label, "min"), a, function(f) stats::predict(f, xte, s = "min"))
      keep(paste(m, cvk$label, "1se"), a, function(f) stats::predict(f, xte, s = "1se"))
    }
  }
  list(k = k, rows = which(te), preds = preds, msgs = msgs)
}

datasets <- list()
for (nm in sets) {
  d <- load_data(nm)
  if (is.null(d)) message("skipping ", nm, ": lars is not installed") else datasets[[nm]] <- d
}
jobs <- list()
for (nm in names(datasets)) {
  n <- nrow(datasets[[nm]]$x)
  set.seed(seed)
  folds <- sample(rep_len(seq_len(K), n))
  jobs[[length(jobs) + 1L]] <- list(type = "full", name = nm)
  for (k in seq_len(K)) jobs[[length(jobs) + 1L]] <- list(type = "fold", name = nm, k = k, folds = folds)
}
# The largest data sets first, so that the processes finish together.
jobs <- jobs[order(-vapply(jobs, function(j) nrow(datasets[[j$name]]$x), 1))]

started <- proc.time()[[3]]
res <- parallel::mclapply(jobs, function(j) {
  d <- datasets[[j$name]]
  out <- tryCatch(if (j$type == "full") full_job(j$name, d) else fold_job(j$name, d, j$folds, j$k),
                  error = function(e) list(msgs = paste("job error:", conditionMessage(e))))
  c(j[c("type", "name")], out)
}, mc.cores = cores, mc.preschedule = FALSE)
elapsed <- proc.time()[[3]] - started

full <- do.call(rbind, lapply(res, function(r) if (r$type == "full") r$full))

# Out-of-sample errors: squared errors by row, per estimator.
oos_rows <- list(); base_rows <- list()
for (nm in names(datasets)) {
  fr <- Filter(function(r) r$type == "fold" && r$name == nm && !is.null(r$preds), res)
  y <- datasets[[nm]]$y
  labels <- unique(unlist(lapply(fr, function(r) names(r$preds))))
  sq <- function(label) {
    e <- rep(NA_real_, length(y))
    for (r in fr) if (!is.null(r$preds[[label]])) e[r$rows] <- (y[r$rows] - r$preds[[label]])^2
    e
  }
  errs <- lapply(stats::setNames(labels, labels), sq)
  base_labels <- intersect(c("lm", "cv.glmnet"), labels)
  base_mse <- vapply(base_labels, function(l) mean(errs[[l]], na.rm = TRUE), 1)
  best <- base_labels[which.min(base_mse)]
  base_rows[[nm]] <- data.frame(data = nm, n = length(y), p = ncol(datasets[[nm]]$x),
                                lm = base_mse[["lm"]],
                                cv.glmnet = if ("cv.glmnet" %in% names(base_mse)) base_mse[["cv.glmnet"]] else NA,
                                baseline = best, stringsAsFactors = FALSE)
  folds_of <- function(label) sum(vapply(fr, function(r) is.null(r$preds[[label]]), TRUE))
  for (m in methods) {
    ests <- c("fit", "loo min", "loo 1se", "5-fold min", "5-fold 1se")
    rel <- vapply(ests, function(e) {
      l <- paste(m, e)
      if (!l %in% labels) return(NA_real_)
      ok <- !is.na(errs[[l]]) & !is.na(errs[[best]])
      if (!any(ok)) NA_real_ else sum(errs[[l]][ok]) / sum(errs[[best]][ok])
    }, 1)
    failed <- vapply(ests, function(e) folds_of(paste(m, e)), 1)
    oos_rows[[length(oos_rows) + 1L]] <- data.frame(
      data = nm, method = m, t(setNames(rel, ests)), failed = sum(failed),
      check.names = FALSE, stringsAsFactors = FALSE)
  }
}
oos <- do.call(rbind, oos_rows)
base <- do.call(rbind, base_rows)
msgs <- unlist(lapply(res, `[[`, "msgs"))

fmt <- function(v, d = 3) ifelse(is.na(v), "NA", trimws(formatC(signif(v, d), digits = d, format = "fg")))
md <- c(
  "# Default fits and cross-validation on real data", "",
  sprintf("sparseindex %s (%s); glmnet %s; %s; %d processes; %.0f s in all; seed %d.",
          utils::packageVersion("sparseindex"), dirname(system.file(package = "sparseindex")),
          if (have_glmnet) as.character(utils::packageVersion("glmnet")) else "not installed",
          R.version.string, cores, elapsed, seed),
  sprintf("relax: %s.", switch(relax_opt, default = "each function's default",
                               true = "TRUE in every call", false = "FALSE in every call")),
  "", "## The data and the linear baselines (5-fold out-of-sample MSE)", "",
  "| data | n | p | lm | cv.glmnet (1se) | better |", "|---|---:|---:|---:|---:|---|",
  sprintf("| %s | %d | %d | %s | %s | %s |", base$data, base$n, base$p, fmt(base$lm),
          fmt(base$cv.glmnet), base$baseline),
  "", "## Fits and cross-validations on all the data", "",
  paste0("warnings: number of warnings; converged: the fit (for cv, both chosen fits) ",
         "converged; sign agree: share of coefficients of the min and 1se directions ",
         "with the same sign; cos: cosine between them; time: elapsed seconds, and ",
         "relative to the one default fit."), "",
  "| data | method | estimator | error | warnings | converged | sign agree | cos | seconds | time / fit |",
  "|---|---|---|---|---:|---|---:|---:|---:|---:|",
  sprintf("| %s | %s | %s | %s | %d | %s | %s | %s | %s | %s |", full$data, full$method,
          full$estimator, ifelse(full$error, "yes", "no"), full$warnings,
          ifelse(is.na(full$converged), "NA", ifelse(full$converged, "yes", "no")),
          fmt(full$sign_agree, 2), fmt(full$cos_min_1se), fmt(full$seconds, 2),
          fmt(full$time_ratio, 2)),
  "", "## Out-of-sample MSE relative to the better linear baseline", "",
  paste0("Below 1 the single-index estimator predicts better. failed: folds (over ",
         "the five estimators) whose fit failed or predicted non-finite values, ",
         "left out of the ratio."), "",
  "| data | method | fit | loo min | loo 1se | 5-fold min | 5-fold 1se | failed |",
  "|---|---|---:|---:|---:|---:|---:|---:|",
  sprintf("| %s | %s | %s | %s | %s | %s | %s | %d |", oos$data, oos$method, fmt(oos$fit),
          fmt(oos$`loo min`), fmt(oos$`loo 1se`), fmt(oos$`5-fold min`),
          fmt(oos$`5-fold 1se`), as.integer(oos$failed)))
if (length(msgs)) {
  kind <- gsub("[-+]?[0-9][0-9.e+-]*", "#", msgs)
  counts <- sort(table(kind), decreasing = TRUE)
  md <- c(md, "", "## Most frequent messages", "",
          sprintf("- %d x %s", as.integer(counts), names(counts))[seq_len(min(20L, length(counts)))])
}
dir.create(dirname(out_file), recursive = TRUE, showWarnings = FALSE)
writeLines(md, out_file)
cat(md, sep = "\n")
