# Binary responses: sindex(family = "binomial") side by side with the
# linear logistic lasso, an additive logistic model and (where it installs
# and finishes) Klein and Spady's single-index estimator, on simulated
# designs with a known direction and support and on real binary data.
#
#   R_LIBS=build/rlib Rscript bench/binary.R [--cores=2] [--seed=1]
#       [--reps=3] [--n=200,500,1000,2000] [--p=10,50]
#       [--links=logistic,probit,nonmono] [--folds=5] [--np-max=500]
#       [--np-timeout=300] [--real=pima,...,vs | --real=none] [--quick]
#       [--out=build/bench/binary.md]
#
# --quick: n = 200, 500, p = 10, 2 replications, the real data.
#
# Estimators (each fitted to the same training rows):
# - sindex:     sindex(x, y, family = "binomial"), the defaults (plix);
# - glmnet.1se, glmnet.min: cv.glmnet(x, y, family = "binomial") (10 folds,
#   its default) at lambda.1se and lambda.min;
# - gam:        mgcv::gam(y ~ s(x1) + ... + s(xp), family = binomial,
#   method = "REML") with 10 basis functions per smooth (5 when p > 20;
#   binary or nearly constant columns enter linearly); skipped where the
#   smooths would have more coefficients than half the training rows;
# - kleinspady: np::npindex(method = "kleinspady") with its bandwidth and
#   direction chosen by np::npindexbw (the first coefficient fixed at 1, as
#   np normalises it), at training sizes up to --np-max and within
#   --np-timeout seconds (a run that takes longer is stopped and counted).
#
# Simulated designs: x ~ N(0, S), S_jk = 0.5^|j - k|, p = 10 or 50; the
# direction beta = (3, -2, 1.5, 0, ..., 0), normalised so that the index
# u = x'beta has unit variance; P(y = 1 | x) = g(a u) with
#   logistic  g(t) = plogis(t),
#   probit    g(t) = pnorm(t),
#   nonmono   g(t) = plogis(1 - t^2) (events in the middle of the index),
# the scale a set for each link so that the true probabilities have an AUC
# of 0.85 (on 2e5 draws).  Each replication draws n training rows and
# 5000 test rows.  Measured on the test rows: mean deviance per row, AUC,
# misclassification at 1/2; on the fit: direction error 1 - |cos| between
# the fitted and the true direction (on the scale of x, which has unit
# variances), exact support recovery and the counts of false positives and
# false negatives (glmnet: the nonzero coefficients), and elapsed seconds.
#
# Real data (events are the second level, as glm() counts them):
# - pima:     MASS::Pima.tr, type ~ . (200 x 7);
# - pima_all: rbind(MASS::Pima.tr, MASS::Pima.te), type ~ . (532 x 7);
# - biopsy:   MASS::biopsy, class ~ V1 + ... + V9, complete cases (683 x 9);
# - mtcars:   am ~ . (32 x 10, 13 events);
# - birthwt:  MASS::birthwt, low ~ age + lwt + race + smoke + ptl + ht + ui +
#   ftv, race as a factor (189 x 9);
# - crabs:    MASS::crabs, sp ~ sex + FL + RW + CL + CW + BD (200 x 6; the
#   species are separated by a contrast of the body measures);
# - vs:       mtcars, vs ~ mpg + cyl + disp + hp + drat + wt + qsec (32 x 7,
#   14 events).
# --folds folds stratified by the response, fixed by the seed; every
# estimator is fitted on the other folds and predicts the held-out one.
# Reported: the mean out-of-sample deviance per row, AUC and
# misclassification over all rows, and the deviance of sindex minus that
# of the better of glmnet (1se) and gam, with the standard error of that
# difference from its fold sums (sqrt(K) times their standard deviation).
# Deviances use probabilities clipped to [1e-5, 1 - 1e-5] for every
# estimator, as glmnet clips its own.
#
# Elapsed times are those of processes run `cores` at a time, each on one
# thread.

args <- commandArgs(TRUE)
opt <- function(name, default) {
  hit <- grep(paste0("^--", name, "="), args, value = TRUE)
  if (length(hit)) sub(paste0("^--", name, "="), "", hit[length(hit)]) else default
}
num_list <- function(s) as.numeric(strsplit(s, ",")[[1]])
quick <- "--quick" %in% args
cores <- min(3L, as.integer(opt("cores", 2)))
seed <- as.integer(opt("seed", 1))
reps <- as.integer(opt("reps", if (quick) 2 else 3))
ns <- num_list(opt("n", if (quick) "200,500" else "200,500,1000,2000"))
ps <- num_list(opt("p", if (quick) "10" else "10,50"))
links <- strsplit(opt("links", "logistic,probit,nonmono"), ",")[[1]]
K <- as.integer(opt("folds", 5))
np_max <- as.numeric(opt("np-max", 500))
np_timeout <- as.numeric(opt("np-timeout", 300))
out_file <- opt("out", file.path("build", "bench", "binary.md"))
stopifnot(all(links %in% c("logistic", "probit", "nonmono")))

Sys.setenv(OMP_NUM_THREADS = "1", OPENBLAS_NUM_THREADS = "1")
suppressPackageStartupMessages(library(sparseindex))
options(sparseindex.threads = 1L)
have <- function(pkg) requireNamespace(pkg, quietly = TRUE)
have_glmnet <- have("glmnet"); have_gam <- have("mgcv"); have_np <- have("np")
if (have_np) options(np.messages = FALSE, np.tree = FALSE)

# ---- Measures ---------------------------------------------------------------
clip <- function(p) pmin(pmax(p, 1e-5), 1 - 1e-5)
deviance_rows <- function(y, p) {
  p <- clip(p)
  -2 * (y * log(p) + (1 - y) * log1p(-p))
}
# The AUC by the Mann-Whitney statistic (ties count half).
auc <- function(y, p) {
  r <- rank(p)
  n1 <- sum(y == 1); n0 <- sum(y == 0)
  (sum(r[y == 1]) - n1 * (n1 + 1) / 2) / (n1 * n0)
}
# The AUC of probabilities p for responses drawn from them (the expected
# Mann-Whitney statistic): pairs (i, j) weighted by p_i (1 - p_j).
auc_true <- function(p) {
  o <- order(p)
  p <- p[o]
  w1 <- p; w0 <- 1 - p
  # for each i, the weight of the j with p_j < p_i (no ties: continuous p)
  below0 <- cumsum(w0) - w0
  sum(w1 * below0) / (sum(w1) * sum(w0))
}
direction_error <- function(b, truth) {
  if (is.null(b) || all(!is.finite(b)) || all(b == 0)) return(NA_real_)
  1 - abs(sum(b * truth)) / sqrt(sum(b^2) * sum(truth^2))
}

# ---- Estimators -------------------------------------------------------------
# Each returns list(prob = test probabilities, beta = direction or NULL,
# time = seconds, note = "" or what went wrong).
timed <- function(expr_fun) {
  t0 <- proc.time()[["elapsed"]]
  r <- tryCatch(suppressWarnings(expr_fun()), error = function(e) list(note = conditionMessage(e)))
  r$time <- proc.time()[["elapsed"]] - t0
  r
}

fit_sindex <- function(x, y, xt) timed(function() {
  f <- sindex(x, y, family = "binomial")
  list(prob = predict(f, xt, type = "response"), beta = coef(f), note = "")
})

fit_glmnet <- function(x, y, xt) {
  if (!have_glmnet) return(NULL)
  r <- timed(function() {
    cv <- glmnet::cv.glmnet(x, y, family = "binomial")
    list(cv = cv, note = "")
  })
  if (is.null(r$cv)) return(list(`glmnet.1se` = r, `glmnet.min` = r))
  one <- function(s) list(
    prob = drop(stats::predict(r$cv, xt, s = s, type = "response")),
    beta = as.numeric(stats::coef(r$cv, s = s))[-1], time = r$time, note = "")
  list(`glmnet.1se` = one("lambda.1se"), `glmnet.min` = one("lambda.min"))
}

fit_gam <- function(x, y, xt) {
  if (!have_gam) return(NULL)
  n <- nrow(x); p <- ncol(x)
  k <- if (p > 20) 5L else 10L
  nun <- apply(x, 2L, function(v) length(unique(v)))
  smooth <- nun > k
  if (sum(smooth) * (k - 1) + sum(!smooth) > n / 2)
    return(list(prob = NULL, beta = NULL, time = NA_real_, note = "skipped: too many coefficients"))
  timed(function() {
    d <- data.frame(y = y, x)
    nm <- colnames(x)
    rhs <- c(sprintf("s(%s, k = %d)", nm[smooth], pmin(k, nun[smooth] - 1L)), nm[!smooth])
    f <- stats::as.formula(paste("y ~", paste(rhs, collapse = " + ")))
    g <- mgcv::gam(f, family = stats::binomial, data = d, method = "REML")
    list(prob = as.numeric(stats::predict(g, data.frame(xt), type = "response")),
         beta = NULL, note = "")
  })
}

# Klein-Spady in a child process, stopped after np_timeout seconds.
fit_np <- function(x, y, xt) {
  if (!have_np) return(list(prob = NULL, beta = NULL, time = NA_real_, note = "np not installed"))
  if (nrow(x) > np_max) return(list(prob = NULL, beta = NULL, time = NA_real_, note = "skipped: n > np-max"))
  t0 <- proc.time()[["elapsed"]]
  job <- parallel::mcparallel({
    suppressWarnings({
      d <- data.frame(y = y, x)
      f <- stats::as.formula(paste("y ~", paste(colnames(x), collapse = " + ")))
      bw <- np::npindexbw(f, data = d, method = "kleinspady")
      m <- np::npindex(bws = bw, gradients = FALSE)
      prob <- stats::predict(m, newdata = data.frame(xt))
      list(prob = as.numeric(prob), beta = as.numeric(bw$beta))
    })
  }, silent = TRUE)
  res <- parallel::mccollect(job, wait = FALSE, timeout = np_timeout)
  if (is.null(res)) {
    tools::pskill(job$pid)
    parallel::mccollect(job, wait = TRUE)
    return(list(prob = NULL, beta = NULL, time = np_timeout,
                note = paste0("stopped after ", np_timeout, " s")))
  }
  r <- res[[1L]]
  if (inherits(r, "try-error"))
    return(list(prob = NULL, beta = NULL, time = proc.time()[["elapsed"]] - t0,
                note = as.character(r)))
  r$time <- proc.time()[["elapsed"]] - t0
  r$note <- ""
  r
}

fit_all <- function(x, y, xt, with_np = TRUE) {
  out <- list(sindex = fit_sindex(x, y, xt))
  out <- c(out, fit_glmnet(x, y, xt))
  g <- fit_gam(x, y, xt)
  if (!is.null(g)) out$gam <- g
  if (with_np && have_np) out$kleinspady <- fit_np(x, y, xt)
  out
}

# ---- Simulated designs ------------------------------------------------------
link_fun <- list(logistic = stats::plogis, probit = stats::pnorm,
                 nonmono = function(t) stats::plogis(1 - t^2))
# The scale a of the index at which the true probabilities have AUC 0.85.
calibrate <- function(link, target = 0.85) {
  set.seed(99)
  u <- stats::rnorm(2e5)
  f <- function(a) auc_true(link_fun[[link]](a * u)) - target
  stats::uniroot(f, c(0.05, 20), tol = 1e-6)$root
}
sim_design <- function(n, p, link, a) {
  S <- 0.5^abs(outer(seq_len(p), seq_len(p), "-"))
  L <- chol(S)
  b <- c(3, -2, 1.5, rep(0, p - 3))
  b <- b / sqrt(drop(t(b) %*% S %*% b))
  draw <- function(m) {
    x <- matrix(stats::rnorm(m * p), m) %*% L
    colnames(x) <- paste0("x", seq_len(p))
    pr <- link_fun[[link]](a * drop(x %*% b))
    list(x = x, y = stats::rbinom(m, 1, pr), p = pr)
  }
  list(train = draw(n), test = draw(5000L), beta = b)
}

sim_task <- function(task) {
  set.seed(task$seed)
  d <- sim_design(task$n, task$p, task$link, task$a)
  fits <- fit_all(d$train$x, d$train$y, d$test$x,
                  with_np = task$p <= 10)
  S <- which(d$beta != 0)
  rows <- lapply(names(fits), function(m) {
    f <- fits[[m]]
    ok <- !is.null(f$prob) && all(is.finite(f$prob))
    b <- f$beta
    sel <- if (!is.null(b) && m != "kleinspady") which(b != 0)
    data.frame(link = task$link, p = task$p, n = task$n, rep = task$rep,
               method = m,
               deviance = if (ok) mean(deviance_rows(d$test$y, f$prob)) else NA,
               auc = if (ok) auc(d$test$y, f$prob) else NA,
               misclass = if (ok) mean((f$prob > 0.5) != d$test$y) else NA,
               direction = if (!is.null(b)) direction_error(b, d$beta) else NA,
               exact = if (!is.null(sel)) setequal(sel, S) else NA,
               fp = if (!is.null(sel)) length(setdiff(sel, S)) else NA,
               fn = if (!is.null(sel)) length(setdiff(S, sel)) else NA,
               time = f$time %||% NA, note = f$note %||% "",
               stringsAsFactors = FALSE)
  })
  # The Bayes rule's own deviance and AUC on the test rows, for reference.
  rows[[length(rows) + 1L]] <- data.frame(
    link = task$link, p = task$p, n = task$n, rep = task$rep, method = "truth",
    deviance = mean(deviance_rows(d$test$y, d$test$p)), auc = auc(d$test$y, d$test$p),
    misclass = mean((d$test$p > 0.5) != d$test$y), direction = 0, exact = TRUE,
    fp = 0, fn = 0, time = NA, note = "", stringsAsFactors = FALSE)
  do.call(rbind, rows)
}
`%||%` <- function(a, b) if (is.null(a)) b else a

# ---- Real data --------------------------------------------------------------
load_real <- function(name) {
  xy <- function(formula, data) {
    mf <- stats::model.frame(formula, data)
    y <- stats::model.response(mf)
    y <- if (is.factor(y)) as.numeric(y == levels(y)[2L]) else as.numeric(y)
    x <- stats::model.matrix(attr(mf, "terms"), mf)[, -1L, drop = FALSE]
    list(x = x, y = y)
  }
  switch(name,
    pima = xy(type ~ ., MASS::Pima.tr),
    pima_all = xy(type ~ ., rbind(MASS::Pima.tr, MASS::Pima.te)),
    biopsy = {
      b <- MASS::biopsy[stats::complete.cases(MASS::biopsy), -1L]
      xy(class ~ ., b)
    },
    mtcars = xy(am ~ ., datasets::mtcars),
    birthwt = {
      b <- MASS::birthwt
      b$race <- factor(b$race)
      xy(low ~ age + lwt + race + smoke + ptl + ht + ui + ftv, b)
    },
    crabs = xy(sp ~ sex + FL + RW + CL + CW + BD, MASS::crabs),
    vs = xy(vs ~ mpg + cyl + disp + hp + drat + wt + qsec, datasets::mtcars))
}
real_sets <- c("pima", "pima_all", "biopsy", "mtcars", "birthwt", "crabs", "vs")
real_sets <- intersect(real_sets, strsplit(opt("real", paste(real_sets, collapse = ",")), ",")[[1]])

strat_folds <- function(y, K) {
  f <- integer(length(y))
  for (cl in unique(y)) {
    i <- which(y == cl)
    f[i] <- sample(rep_len(seq_len(K), length(i)))
  }
  f
}

real_task <- function(task) {
  d <- load_real(task$data)
  tr <- task$folds != task$fold
  fits <- fit_all(d$x[tr, , drop = FALSE], d$y[tr], d$x[!tr, , drop = FALSE],
                  with_np = TRUE)
  lapply(fits, function(f) list(prob = f$prob, time = f$time, note = f$note %||% "",
                                rows = which(!tr)))
}

# ---- Run --------------------------------------------------------------------
run_tasks <- function(tasks, fun) {
  parallel::mclapply(tasks, function(t) tryCatch(fun(t), error = function(e) e),
                     mc.cores = cores, mc.preschedule = FALSE)
}

t_start <- proc.time()[["elapsed"]]
scales <- vapply(links, calibrate, 0)
sim_tasks <- list()
for (link in links) for (p in ps) for (n in ns) for (r in seq_len(reps))
  sim_tasks[[length(sim_tasks) + 1L]] <- list(link = link, p = p, n = n, rep = r,
                                               a = scales[[link]],
                                               seed = seed * 1e5 + 1000 * match(link, links) + 100 * p + r + n)
# Largest first, so that the slow tasks do not come last.
sim_tasks <- sim_tasks[order(-vapply(sim_tasks, function(t) t$n * t$p, 0))]
sim_res <- run_tasks(sim_tasks, sim_task)
bad <- vapply(sim_res, inherits, NA, "error")
if (any(bad)) message(sum(bad), " simulation tasks failed: ",
                      conditionMessage(sim_res[bad][[1L]]))
sim <- do.call(rbind, sim_res[!bad])

set.seed(seed)
real_tasks <- list()
real_folds <- list()
for (nm in real_sets) {
  d <- load_real(nm)
  real_folds[[nm]] <- strat_folds(d$y, K)
  for (k in seq_len(K))
    real_tasks[[length(real_tasks) + 1L]] <- list(data = nm, fold = k, folds = real_folds[[nm]])
}
real_res <- run_tasks(real_tasks, real_task)
elapsed <- proc.time()[["elapsed"]] - t_start

# ---- Tables -----------------------------------------------------------------
fmt <- function(v, d = 3) ifelse(is.na(v), "", formatC(v, digits = d, format = "f"))
md_table <- function(df) {
  c(paste("|", paste(names(df), collapse = " | "), "|"),
    paste("|", paste(rep("---", ncol(df)), collapse = " | "), "|"),
    apply(df, 1L, function(r) paste("|", paste(r, collapse = " | "), "|")))
}

sim_summary <- function(sim) {
  key <- interaction(sim$link, sim$p, sim$n, sim$method, drop = TRUE, lex.order = TRUE)
  s <- lapply(split(sim, key), function(d) data.frame(
    link = d$link[1], p = d$p[1], n = d$n[1], method = d$method[1],
    deviance = fmt(mean(d$deviance, na.rm = TRUE)),
    auc = fmt(mean(d$auc, na.rm = TRUE)),
    misclass = fmt(mean(d$misclass, na.rm = TRUE)),
    direction = fmt(mean(d$direction, na.rm = TRUE), 4),
    exact = fmt(mean(d$exact, na.rm = TRUE), 2),
    fp = fmt(mean(d$fp, na.rm = TRUE), 1), fn = fmt(mean(d$fn, na.rm = TRUE), 1),
    time = fmt(mean(d$time, na.rm = TRUE), 2),
    fitted = sum(is.finite(d$deviance)), of = nrow(d), vs_glmnet = "",
    stringsAsFactors = FALSE))
  s <- do.call(rbind, s)
  # sindex minus glmnet (1se) in test deviance, paired by replication, with
  # the standard error of the mean difference.
  for (i in which(s$method == "sindex")) {
    a <- sim[sim$link == s$link[i] & sim$p == s$p[i] & sim$n == s$n[i], ]
    d <- merge(a[a$method == "sindex", c("rep", "deviance")],
               a[a$method == "glmnet.1se", c("rep", "deviance")], by = "rep")
    dd <- d$deviance.x - d$deviance.y
    dd <- dd[is.finite(dd)]
    if (length(dd) >= 2L)
      s$vs_glmnet[i] <- paste0(fmt(mean(dd)), " +- ", fmt(stats::sd(dd) / sqrt(length(dd))))
  }
  ord <- c("truth", "sindex", "glmnet.1se", "glmnet.min", "gam", "kleinspady")
  s[order(match(s$link, links), s$p, s$n, match(s$method, ord)), ]
}

real_summary <- function() {
  out <- list()
  for (nm in real_sets) {
    d <- load_real(nm)
    idx <- which(vapply(real_tasks, function(t) t$data == nm, NA))
    res <- real_res[idx]
    methods <- unique(unlist(lapply(res, function(r) if (!inherits(r, "error")) names(r))))
    n <- length(d$y)
    devrows <- list(); times <- list(); notes <- list()
    for (m in methods) {
      pr <- rep(NA_real_, n)
      tt <- 0; nt <- character(0)
      for (r in res) {
        if (inherits(r, "error") || is.null(r[[m]])) next
        f <- r[[m]]
        if (!is.null(f$prob) && length(f$prob) == length(f$rows)) pr[f$rows] <- f$prob
        tt <- tt + (f$time %||% NA)
        if (nzchar(f$note)) nt <- c(nt, f$note)
      }
      devrows[[m]] <- deviance_rows(d$y, pr)
      times[[m]] <- tt / K
      notes[[m]] <- if (length(nt)) unique(nt)[1L] else ""
      out[[length(out) + 1L]] <- data.frame(
        data = nm, n = n, events = sum(d$y), method = m,
        deviance = fmt(mean(devrows[[m]])), auc = fmt(if (all(is.finite(pr))) auc(d$y, pr) else NA),
        misclass = fmt(mean((pr > 0.5) != d$y)), time = fmt(times[[m]], 2),
        note = substr(gsub("[|\n]", " ", notes[[m]]), 1, 60), diff = "",
        stringsAsFactors = FALSE)
    }
    # sindex against the better of glmnet.1se and gam, fold-paired.
    peers <- intersect(c("glmnet.1se", "gam"), names(devrows))
    peers <- peers[vapply(peers, function(m) all(is.finite(devrows[[m]])), NA)]
    if (length(peers) && all(is.finite(devrows$sindex))) {
      best <- peers[which.min(vapply(peers, function(m) mean(devrows[[m]]), 0))]
      fk <- real_folds[[nm]]
      dk <- tapply(devrows$sindex - devrows[[best]], fk, sum)
      se <- sqrt(K) * stats::sd(dk) / n
      i <- length(out) - length(methods) + match("sindex", methods)
      dd <- mean(devrows$sindex - devrows[[best]])
      out[[i]]$diff <- paste0(fmt(dd), " +- ", fmt(se), " vs ", best,
                              " (", formatC(dd / se, digits = 2, format = "f"), " se)")
    }
  }
  do.call(rbind, out)
}

ss <- sim_summary(sim)
rs <- real_summary()
dir.create(dirname(out_file), recursive = TRUE, showWarnings = FALSE)
lines <- c(
  "# Binary responses: sindex(family = \"binomial\") and its peers", "",
  paste0("Run ", format(Sys.time(), "%Y-%m-%d %H:%M"), ", ", R.version.string,
         ", sparseindex ", utils::packageVersion("sparseindex"),
         ", glmnet ", if (have_glmnet) utils::packageVersion("glmnet") else "-",
         ", mgcv ", if (have_gam) utils::packageVersion("mgcv") else "-",
         ", np ", if (have_np) utils::packageVersion("np") else "(not installed)",
         "; ", reps, " replications, ", cores, " processes, ",
         round(elapsed / 60, 1), " min in all."), "",
  paste0("Index scales for AUC 0.85: ", paste(names(scales), signif(scales, 4), sep = " = ", collapse = ", "), "."), "",
  "## Simulated designs (test rows: mean deviance, AUC, misclassification)", "",
  md_table(ss), "",
  paste0("## Real data (", K, " stratified folds; mean out-of-sample deviance per row)"), "",
  "`diff`: sindex minus the better of glmnet (1se) and gam, per row, +- its fold-paired standard error.", "",
  if (!is.null(rs)) md_table(rs) else "(none run)")
writeLines(lines, out_file)
saveRDS(list(sim = sim, real = rs, scales = scales), sub("\\.md$", ".rds", out_file))
cat(lines, sep = "\n")
