# The pairs bootstrap of a single-index fit: the whole fit (direction,
# selection and link) repeated on samples of the observations drawn with
# replacement.

#' @importFrom stats confint
NULL

#' Bootstrap a single-index fit
#'
#' Refits the model on `R` bootstrap samples of the observations (the pairs
#' bootstrap: rows of predictors and response drawn together, with
#' replacement) with the settings of the fit, and keeps the direction,
#' the selected variables and the link of every replicate. The intervals of
#' [confint.sindex_boot()], the selection frequencies of
#' [summary.sindex_boot()] and the bands of [plot.sindex_boot()] are
#' computed from them.
#'
#' Every replicate is a call of [sindex()] on its sample with the method,
#' the bandwidth `h`, the penalty fraction, the standardisation, `tol` and
#' `maxit` of the fit, started from the fitted direction. The penalty
#' fraction is of the replicate's own zeroing level, and standardised fits
#' standardise each sample afresh, so that the replicates repeat the
#' procedure as it was applied to the data. A replicate fits its level at
#' once from the fitted direction, which lies within the sampling error of
#' its own (`penalty_start = "init"` in [sindex_control()]), instead of
#' walking the default path down to it as the fit did: it reaches the fit
#' that the walk reaches (to the fits' tolerance, with the same selection)
#' at a fraction of the cost, and it leaves out the leave-one-out errors
#' along the path (`path_errors = FALSE`), which no replicate reads.
#'
#' With `cv = TRUE` (or `"min"`, `"1se"`) the penalty is chosen again in
#' every replicate by [cv.sindex()] at the fit's bandwidth (with the
#' further arguments `...`, such as the `penalty` grid or `nfolds`), and the
#' replicate is the fit at the chosen penalty (`"min"`, the default of
#' `TRUE`, or `"1se"`). This accounts for the choice of the penalty, but it
#' costs a whole cross-validation per replicate: a grid of 8 penalties makes
#' it about 8 times dearer than the plain bootstrap (and K-fold
#' cross-validation K + 1 times more again).
#'
#' Signs: a direction and its negative give the same model, so every
#' replicate is turned to point the way of the fitted direction (a
#' non-negative inner product on the standardised scale of the fit) before
#' anything is summarised.
#'
#' Replicates whose fit stops with an error are recorded as `"failed"`,
#' those whose direction did not converge in `maxit` iterations as
#' `"unconverged"`, with their messages. Both are left out of the intervals,
#' frequencies and bands, and counted in the print and the summary.
#'
#' The random numbers: every replicate draws its sample from its own
#' L'Ecuyer-CMRG stream, taken from the session's generator (call
#' [set.seed()] first to repeat a run), so the replicates are the same
#' whichever backend `cl` runs them and however many workers it has. The
#' streams are kept (`seeds`); the sample of replicate `r` is
#' `boot_rows(object, r)`, an internal function.
#'
#' @param fit a fitted `"sindex"` object.
#' @param R the number of bootstrap replicates.
#' @param ... with `cv`, further arguments of [cv.sindex()] (not `h`, which
#'   is the fit's); otherwise none.
#' @param cl the backend: `NULL` (serial), a cluster of
#'   [parallel::makeCluster()] whose workers load the same installed build
#'   of \pkg{sparseindex} as the session, or `"future"` for the plan of
#'   `future::plan()` (through \pkg{future.apply}).
#' @param progress show a text progress bar.
#' @param cv `FALSE` to refit at the fit's penalty; `TRUE` or `"min"`,
#'   `"1se"` to choose the penalty again by cross-validation in every
#'   replicate (costly; see Details).
#' @return An object of class `"sindex_boot"`, a list with
#'   \item{coefficients, standardized}{`R x p` matrices of the replicate
#'     directions (unit length) on the original scale and on the
#'     standardised scale of the fit, turned to the fitted direction; rows
#'     of failed replicates are `NA`;}
#'   \item{selected}{an `R x p` logical matrix, the nonzero coefficients;}
#'   \item{status, messages}{for every replicate `"ok"`, `"unconverged"` or
#'     `"failed"`, and its error or warning messages (`""` for none);}
#'   \item{iterations, penalty, level}{of every replicate: its iterations,
#'     its penalty fraction (chosen by cross-validation with `cv`) and the
#'     absolute level;}
#'   \item{link}{the link on a grid of the fitted index: `t` (101 points
#'     over the range of the fitted index), `fit` (the fitted link) and
#'     `replicates` (`R x 101`, the link of every replicate along its own
#'     direction, on the standardised scale of the fit);}
#'   \item{seeds, R, n, cv, fit, call}{the streams of the replicates, their
#'     number, the number of observations, the cross-validation choice
#'     (`"none"`, `"min"` or `"1se"`), the fit and the call.}
#' @seealso [confint.sindex()], [summary.sindex_boot()],
#'   [plot.sindex_boot()]; [predict.sindex()] for standard errors of the link
#'   that take the direction as known.
#' @examples
#' fit <- sindex(y ~ ., data = sindex_sim)
#' set.seed(1)
#' b <- sindex_boot(fit, R = 10, progress = FALSE)  # the default is R = 200
#' b
#' confint(b, level = 0.9)
#' plot(b)
#' plot(b, which = "link")
#' @export
sindex_boot <- function(fit, R = 200, ..., cl = NULL, progress = interactive(),
                        cv = FALSE) {
  call <- match.call()
  if (!inherits(fit, "sindex")) stop_arg("`fit` must be a fitted \"sindex\" object")
  R <- check_count(R, "R", min = 1L)
  progress <- check_flag(progress, "progress")
  cv <- boot_cv_choice(cv)
  dots <- list(...)
  if (cv == "none") {
    if (length(dots)) check_method_dots(dots, "sindex_boot")
  } else {
    if (fit$method == "sim")
      stop_arg("`cv` chooses the penalty, and method \"sim\" has none")
    if ("h" %in% names(dots))
      stop_arg("sindex_boot: `h` is the fit's; with `cv` only the penalty ",
               "is chosen again")
    check_dots(names(dots) %||% rep("", length(dots)),
               c("penalty", "nfolds", "foldid", "h_mult"))
  }
  n <- length(fit$y)
  grid <- seq(min(fit$index), max(fit$index), length.out = 101L)
  job <- list(fit = boot_slim(fit), grid = grid, cv = cv, cv_args = dots, n = n)
  res <- run_jobs(seq_len(R), boot_task, job, cl = cl, progress = progress,
                  seeds = TRUE)
  boot_assemble(res, fit, grid, R, n, cv, call)
}

boot_cv_choice <- function(cv) {
  if (isFALSE(cv)) return("none")
  if (isTRUE(cv)) return("min")
  if (is.character(cv) && length(cv) == 1L && cv %in% c("min", "1se")) return(cv)
  stop_arg("`cv` must be FALSE, TRUE, \"min\" or \"1se\"")
}

# What the replicates need of a fit, without its call and terms (whose
# environments could carry much more to the workers).
boot_slim <- function(fit)
  fit[intersect(names(fit), c("coefficients", "beta", "x", "center", "scale",
                              "y", "h", "penalty", "method", "standardize",
                              "tol", "maxit", "weights", "engine", "index",
                              "control", "family", "adaptive", "levels",
                              "link_engine"))]

# The predictors of a fit on their original scale.
fit_original_x <- function(fit)
  sweep(sweep(fit$x, 2L, fit$scale, "*"), 2L, fit$center, "+")

# The start of a replicate: the fitted direction, or for the constant model
# (a zero direction, which is no start) none, so that the replicate picks
# its start among the candidates as the fit did.
boot_init <- function(fit)
  if (any(fit$coefficients != 0)) unname(fit$coefficients)

# The fit with the settings of `fit` on its observations `rows` (repeats
# allowed), started from the fitted direction.  Observation weights and the
# engine travel along when the fit has them.
boot_refit <- function(fit, rows) {
  x <- fit_original_x(fit)[rows, , drop = FALSE]
  args <- list(x, fit$y[rows], method = fit$method, h = fit$h,
               penalty = fit$penalty, init = boot_init(fit),
               standardize = fit$standardize, tol = fit$tol, maxit = fit$maxit)
  if (!is.null(fit$weights)) args$weights <- fit$weights[rows]
  if (!is.null(fit$engine)) args$engine <- boot_engine(fit)
  # The estimator of the fit: its control (adaptive weights, relaxed or
  # shrunk direction, subsample tuning, every tolerance); a fit of
  # cv.sindex() is relaxed.  The replicate keeps its direction, selection
  # and link: the errors of the path it walks to its penalty are a record
  # that no replicate reads, and half of its cost (path_errors = FALSE).
  # (A binary fit's path reads neither setting.)
  given <- if (!identical(fit$family, "binomial"))
    list(path_errors = FALSE, penalty_start = "init")
  if (is.null(fit$control)) given <- c(given, list(tol = fit$tol, maxit = fit$maxit))
  args$control <- fit_control(fit$control, given[!vapply(given, is.null, NA)])
  args$tol <- args$maxit <- NULL
  do.call(sindex.default, c(args, boot_family_args(fit)))
}

# The fit on `rows` at the penalty chosen by cross-validation at the fit's
# bandwidth (s: "min" or "1se").
boot_cv_refit <- function(fit, rows, cv_args, s) {
  x <- fit_original_x(fit)[rows, , drop = FALSE]
  args <- c(list(x, fit$y[rows], method = fit$method, h = fit$h), cv_args,
            list(init = boot_init(fit), standardize = fit$standardize,
                 tol = fit$tol, maxit = fit$maxit, progress = FALSE))
  if (!is.null(fit$weights)) args$weights <- fit$weights[rows]
  if (!is.null(fit$engine)) args$engine <- boot_engine(fit)
  if (!is.null(fit$control)) {
    args$control <- fit$control
    args$tol <- args$maxit <- NULL
  }
  out <- do.call(cv.sindex.default, c(args, boot_family_args(fit)))
  if (s == "min") out$fit else out$fit.1se
}

# Replicate r: its sample (the first draw of its stream), the refit, and
# what is kept of it.  The direction is taken to the standardised scale of
# the original fit and turned to the fitted direction; the link is
# evaluated along it on the grid of the fitted index.
boot_task <- function(r, job) {
  fit <- job$fit
  rows <- sample.int(job$n, job$n, replace = TRUE)
  # A replicate whose direction vanishes is the constant model; its
  # message is not the user's to read R times.
  rf <- suppressMessages(if (job$cv == "none") boot_refit(fit, rows)
                         else boot_cv_refit(fit, rows, job$cv_args, job$cv))
  # The replicate's index is ((x - c_r) / s_r)'beta_r = const + z'v with
  # z = (x - c) / s the predictors standardised as in the fit and
  # v = beta_r * s / s_r; along the unit direction d = v / |v| the index
  # of the fit's scale t = z'd is the replicate's const + |v| t.
  v <- rf$beta * fit$scale / rf$scale
  k <- sqrt(sum(v^2))
  # A replicate whose direction vanishes (the lasso at its penalty drops
  # every variable) is the constant model: no variable selected, and its
  # link the constant fitted value.
  if (!(k > 0))
    return(list(coefficients = unname(rf$coefficients), standardized = 0 * v,
                converged = rf$converged, iterations = rf$iterations,
                penalty = rf$penalty,
                level = if (rf$method == "smave") rf$lambda else rf$tau,
                link = rep(unname(rf$fitted.values[1L]), length(job$grid))))
  d <- v / k
  sgn <- if (sum(d * fit$beta) < 0) -1 else 1
  const <- sum((fit$center - rf$center) / rf$scale * rf$beta)
  link <- boot_link(rf, const + sgn * k * job$grid)
  list(coefficients = sgn * unname(rf$coefficients), standardized = sgn * d,
       converged = rf$converged, iterations = rf$iterations,
       penalty = rf$penalty,
       level = if (rf$method == "smave") rf$lambda else rf$tau, link = link)
}

boot_assemble <- function(res, fit, grid, R, n, cv, call) {
  vnames <- names(fit$coefficients)
  p <- length(vnames)
  err <- vapply(res, `[[`, "", "error")
  failed <- !is.na(err)
  conv <- vapply(res, function(r) if (is.null(r$value)) NA else r$value$converged, NA)
  status <- ifelse(failed, "failed", ifelse(conv, "ok", "unconverged"))
  messages <- vapply(seq_len(R), function(r) {
    m <- c(if (failed[r]) err[r], res[[r]]$warnings)
    paste(m, collapse = "; ")
  }, "")
  take <- function(what, width) {
    out <- matrix(NA_real_, R, width)
    for (r in which(!failed)) out[r, ] <- res[[r]]$value[[what]]
    out
  }
  scalar <- function(what) vapply(res, function(r)
    if (is.null(r$value)) NA_real_ else as.double(r$value[[what]]), 0)
  co <- take("coefficients", p)
  std <- take("standardized", p)
  dimnames(co) <- dimnames(std) <- list(NULL, vnames)
  lk <- take("link", length(grid))
  structure(list(
    coefficients = co, standardized = std, selected = co != 0,
    status = status, messages = messages,
    iterations = as.integer(scalar("iterations")), penalty = scalar("penalty"),
    level = scalar("level"),
    link = list(t = grid,
                fit = boot_link(fit, grid),
                replicates = lk),
    seeds = attr(res, "seeds"), R = R, n = n, cv = cv, fit = fit, call = call),
    class = "sindex_boot")
}

# The observations of replicate r of a bootstrap, drawn again from its
# stream.
boot_rows <- function(object, r)
  with_rng_state({
    assign(".Random.seed", object$seeds[[r]], envir = globalenv())
    sample.int(object$n, object$n, replace = TRUE)
  })

# The replicates that enter the summaries: those that converged.
boot_ok <- function(object) object$status == "ok"

boot_counts <- function(object)
  c(ok = sum(object$status == "ok"),
    unconverged = sum(object$status == "unconverged"),
    failed = sum(object$status == "failed"))

#' Bootstrap confidence intervals of the direction
#'
#' `confint` of a fit runs [sindex_boot()] and returns the intervals;
#' `confint` of a `"sindex_boot"` object computes them from its replicates
#' (those that converged; the attribute `"replicates"` gives their number,
#' and a warning says when they are fewer than half of all).
#'
#' The default interval is the percentile interval: the quantiles
#' \eqn{\alpha/2}{alpha/2} and \eqn{1 - \alpha/2}{1 - alpha/2} of the
#' replicate coefficients. It suits these coefficients best:
#' \itemize{
#'   \item they have unit length, so each lies in \[-1, 1\], and a percentile
#'     interval stays there and is carried along by any monotone
#'     reparametrisation of a coefficient;
#'   \item the lasso puts a mass at exactly zero in the distribution of a
#'     coefficient that some samples do not select; a percentile interval
#'     then reaches zero, or is `[0, 0]` when more than a share
#'     \eqn{1 - \alpha/2}{1 - alpha/2} of the replicates leave the variable
#'     out, which says plainly that the data do not support it. The basic
#'     interval reflects that mass to the other side of the estimate, and
#'     the bias correction of the BCa interval, which rests on the share of
#'     replicates below the estimate, is not defined when many of them equal
#'     it;
#'   \item a studentised interval would need a standard error of every
#'     replicate, which this estimator has only through a second,
#'     nested bootstrap.
#' }
#' The shrinkage of the lasso towards zero is largely undone by the
#' rescaling of the direction to unit length, which acts on all
#' coefficients alike. `type = "basic"` (\eqn{2\hat\beta - }{2 beta - } the
#' reversed quantiles) and `type = "norm"` (the estimate less the bootstrap
#' bias, plus or minus normal quantiles times the bootstrap standard
#' deviation) are there for comparison; both are cut to \[-1, 1\].
#' `bench/coverage.R` in the package sources measures their coverage.
#'
#' @param object a fitted `"sindex"` object (`confint.sindex`) or a
#'   `"sindex_boot"` object.
#' @param parm the coefficients: names or positions; all when missing.
#' @param level the confidence level.
#' @param R the number of bootstrap replicates.
#' @param ... further arguments of [sindex_boot()] (`cl`, `progress`, `cv`
#'   and those of the cross-validation).
#' @param type `"perc"` (percentile), `"basic"` or `"norm"`.
#' @param standardized logical: intervals of the direction on the
#'   standardised scale (the one that multiplies the standardised
#'   predictors)?
#' @return A matrix with one row per coefficient and columns for the lower
#'   and upper limits, labelled as by [stats::confint()] (`"2.5 %"`,
#'   `"97.5 %"`); attribute `"replicates"`, the number of replicates used.
#' @seealso [sindex_boot()]
#' @examples
#' fit <- sindex(y ~ ., data = sindex_sim)
#' set.seed(1)
#' confint(fit, R = 10, progress = FALSE)  # the default is R = 200
#' @export
confint.sindex <- function(object, parm, level = 0.95, R = 200, ...,
                           type = c("perc", "basic", "norm"),
                           standardized = FALSE) {
  type <- check_choice(type, c("perc", "basic", "norm"), "type")
  check_level(level)
  b <- sindex_boot(object, R = R, ...)
  confint.sindex_boot(b, parm, level = level, type = type,
                      standardized = standardized)
}

#' @rdname confint.sindex
#' @export
confint.sindex_boot <- function(object, parm, level = 0.95,
                                type = c("perc", "basic", "norm"),
                                standardized = FALSE, ...) {
  if (...length()) check_method_dots(list(...), "confint.sindex_boot")
  type <- check_choice(type, c("perc", "basic", "norm"), "type")
  check_level(level)
  standardized <- check_flag(standardized, "standardized")
  B <- if (standardized) object$standardized else object$coefficients
  est <- if (standardized) object$fit$beta else object$fit$coefficients
  vnames <- names(object$fit$coefficients)
  j <- boot_parm(parm, vnames)
  ok <- boot_ok(object)
  alpha <- 1 - level
  a <- c(alpha / 2, 1 - alpha / 2)
  labels <- paste(format(100 * a, trim = TRUE, scientific = FALSE, digits = 3L), "%")
  ci <- matrix(NA_real_, length(j), 2L, dimnames = list(vnames[j], labels))
  if (any(ok)) {
    Bj <- B[ok, j, drop = FALSE]
    q <- t(apply(Bj, 2L, stats::quantile, probs = a, names = FALSE))
    ci[] <- switch(type,
      perc = q,
      basic = 2 * est[j] - q[, 2:1, drop = FALSE],
      norm = {
        mid <- 2 * est[j] - colMeans(Bj)
        s <- apply(Bj, 2L, stats::sd) * stats::qnorm(a[2L])
        cbind(mid - s, mid + s)
      })
    ci[] <- pmin(1, pmax(-1, ci))
  }
  if (sum(ok) < max(2L, object$R / 2))
    warning("only ", sum(ok), " of ", object$R, " bootstrap replicates ",
            "converged; the intervals rest on them alone", call. = FALSE)
  attr(ci, "replicates") <- sum(ok)
  ci
}

check_level <- function(level) {
  if (!is.numeric(level) || length(level) != 1L || !is.finite(level) ||
      level <= 0 || level >= 1)
    stop_arg("`level` must be a number between 0 and 1")
  level
}

boot_parm <- function(parm, vnames) {
  if (missing(parm) || is.null(parm)) return(seq_along(vnames))
  j <- if (is.character(parm)) match(parm, vnames)
       else if (is.numeric(parm) && all(parm == round(parm))) as.integer(parm)
       else NA_integer_
  if (anyNA(j) || any(j < 1L | j > length(vnames)))
    stop_arg("`parm` must name coefficients of the fit or give their ",
             "positions (1 to ", length(vnames), ")")
  j
}

#' Summarise and print a bootstrap of a single-index fit
#'
#' The fitted coefficients with their bootstrap intervals, the bootstrap
#' standard deviations and, for the sparse methods, the share of replicates
#' that select each variable, sorted by that share; and the counts of
#' replicates that failed or did not converge, which are left out.
#'
#' @param object,x a `"sindex_boot"` object (for `print.summary.sindex_boot`,
#'   its summary).
#' @param level,type the intervals, as in [confint.sindex_boot()].
#' @param standardized logical: the direction on the standardised scale?
#' @param digits significant digits.
#' @param ... unused.
#' @return `summary` returns an object of class `"summary.sindex_boot"`: a
#'   list with `table` (a data frame with columns `estimate`, `lower`,
#'   `upper`, `sd` and, for the sparse methods, `selected`), `counts` (the
#'   replicates ok, unconverged and failed), `messages` (the distinct
#'   messages of the replicates left out, with their counts), `level`,
#'   `type`, `method`, `R`, `cv` and `standardized`. The print methods return
#'   their argument invisibly.
#' @seealso [sindex_boot()]
#' @export
summary.sindex_boot <- function(object, level = 0.95, type = c("perc", "basic", "norm"),
                                standardized = FALSE, ...) {
  if (...length()) check_method_dots(list(...), "summary.sindex_boot")
  type <- check_choice(type, c("perc", "basic", "norm"), "type")
  ci <- confint.sindex_boot(object, level = level, type = type,
                            standardized = standardized)
  ok <- boot_ok(object)
  B <- if (standardized) object$standardized else object$coefficients
  est <- if (standardized) object$fit$beta else object$fit$coefficients
  tab <- data.frame(estimate = unname(est), lower = ci[, 1L], upper = ci[, 2L],
                    sd = if (sum(ok) > 1L) apply(B[ok, , drop = FALSE], 2L, stats::sd)
                         else NA_real_,
                    row.names = names(object$fit$coefficients))
  sparse <- object$fit$method != "sim"
  if (sparse) {
    tab$selected <- if (any(ok)) colMeans(object$selected[ok, , drop = FALSE])
                    else NA_real_
    tab <- tab[order(-tab$selected, -abs(tab$estimate)), , drop = FALSE]
  }
  left <- object$messages[!ok]
  left <- left[nzchar(left)]
  msg <- if (length(left)) sort(table(left), decreasing = TRUE) else table(character())
  structure(list(table = tab, counts = boot_counts(object), messages = msg,
                 level = level, type = type, method = object$fit$method,
                 R = object$R, cv = object$cv, standardized = standardized,
                 labels = colnames(ci)),
            class = "summary.sindex_boot")
}

#' @rdname summary.sindex_boot
#' @export
print.summary.sindex_boot <- function(x, digits = max(3L, getOption("digits") - 3L),
                                      ...) {
  cat("\nPairs bootstrap of a single-index fit, ", method_label(x$method),
      ": ", x$R, " replicates", sep = "")
  if (x$cv != "none")
    cat(", penalty chosen by cross-validation (", x$cv, ") in each", sep = "")
  cat("\n")
  k <- x$counts
  cat("Used: ", k[["ok"]], " of ", x$R, sep = "")
  if (k[["ok"]] < x$R)
    cat(" (left out: ", k[["failed"]], " failed, ", k[["unconverged"]],
        " not converged)", sep = "")
  cat("\n\n")
  tab <- x$table
  names(tab)[2:3] <- x$labels
  if (!is.null(tab$selected)) names(tab)[names(tab) == "selected"] <- "selected %"
  if (!is.null(tab[["selected %"]])) tab[["selected %"]] <- 100 * tab[["selected %"]]
  cat(if (x$standardized) "Direction on the standardised scale" else
        "Direction (original scale)", " with ", format(100 * x$level),
      "% ", switch(x$type, perc = "percentile", basic = "basic",
                   norm = "normal"), " intervals",
      if (!is.null(x$table$selected)) ", by selection frequency", ":\n", sep = "")
  print(tab, digits = digits)
  if (length(x$messages)) {
    cat("\nMessages of the replicates left out:\n")
    m <- x$messages
    for (i in seq_len(min(3L, length(m))))
      cat("  ", m[[i]], " x ", names(m)[i], "\n", sep = "")
    if (length(m) > 3L) cat("  ... and ", length(m) - 3L, " more\n", sep = "")
  }
  invisible(x)
}

#' @rdname summary.sindex_boot
#' @export
print.sindex_boot <- function(x, digits = max(3L, getOption("digits") - 3L), ...) {
  print(summary.sindex_boot(x), digits = digits)
  invisible(x)
}

#' Plot a bootstrap of a single-index fit
#'
#' `which = "coef"`: the fitted coefficients (points) with their bootstrap
#' intervals (segments), one line per variable labelled with its name, and,
#' for the sparse methods, a second panel with the share of replicates that
#' select each variable. `which = "link"`: the response against the fitted
#' index with the fitted link and its pointwise bootstrap band (the
#' quantiles of the replicate links along their own directions), which
#' includes the uncertainty of the direction, and dashed the band of
#' [predict.sindex()], which takes the direction as known.
#'
#' @param x a `"sindex_boot"` object.
#' @param which `"coef"` or `"link"`.
#' @param level,type the intervals and bands, as in [confint.sindex_boot()]
#'   (the band of the link is always a percentile band).
#' @param standardized logical: for `which = "coef"`, the direction and its
#'   intervals on the standardised scale (the default, as [plot.sindex()]
#'   draws the direction) or on the original scale?
#' @param ... graphical parameters passed to [plot()].
#' @return `x`, invisibly.
#' @seealso [sindex_boot()]
#' @export
plot.sindex_boot <- function(x, which = c("coef", "link"), level = 0.95,
                             type = c("perc", "basic", "norm"),
                             standardized = TRUE, ...) {
  which <- check_choice(which, c("coef", "link"), "which")
  type <- check_choice(type, c("perc", "basic", "norm"), "type")
  check_level(level)
  standardized <- check_flag(standardized, "standardized")
  ok <- boot_ok(x)
  if (!any(ok)) stop_arg("plot.sindex_boot: no replicate converged")
  fit <- x$fit
  if (which == "link") {
    a <- (1 - level) / 2
    # A replicate link is not finite where all its kernel weights underflow
    # (a gap of its sample wider than many bandwidths); such points are left
    # out of the band there.
    band <- apply(x$link$replicates[ok, , drop = FALSE], 2L, stats::quantile,
                  probs = c(a, 1 - a), names = FALSE, na.rm = TRUE)
    # The band given the direction is the gaussian fit's; a binary fit's
    # link is drawn with the bootstrap band alone.
    binary <- identical(fit$family, "binomial")
    cond <- if (!binary) link_band(fit, x$link$t, level)
    t <- x$link$t
    # As in plot.sindex(), a strip at the top is kept free of the data for
    # a one-line legend.
    ylim <- range(fit$y, band, cond$lower, cond$upper, finite = TRUE)
    share <- min(0.2, 1.6 * 0.8 * par("csi") / max(par("pin")[2L], 0.5))
    ylim[2L] <- ylim[2L] + diff(ylim) * share / (1 - share)
    args <- utils::modifyList(list(x = fit$index, y = fit$y,
                                   xlab = "index (standardised predictors)",
                                   ylab = response_name(fit), col = "grey50",
                                   main = "Fitted link with bootstrap band",
                                   ylim = ylim), list(...))
    do.call(graphics::plot, args)
    graphics::polygon(c(t, rev(t)), c(band[1L, ], rev(band[2L, ])),
                      col = grDevices::adjustcolor("steelblue", 0.3), border = NA)
    if (!binary) {
      lines(t, cond$lower, lty = 2, col = "grey20")
      lines(t, cond$upper, lty = 2, col = "grey20")
    }
    lines(t, x$link$fit, lwd = 2, col = "firebrick")
    keep <- c(TRUE, TRUE, !binary)
    graphics::legend("top", bty = "n", cex = 0.8, horiz = TRUE, inset = 0.005,
                     legend = c("fitted link",
                                paste0(format(100 * level), "% bootstrap band"),
                                "given the direction")[keep],
                     col = c("firebrick", grDevices::adjustcolor("steelblue", 0.5),
                             "grey20")[keep],
                     lwd = c(2, 8, 1)[keep], lty = c(1, 1, 2)[keep])
    return(invisible(x))
  }
  # The standardised scale by default, as plot.sindex(): there the sizes of
  # the coefficients compare the variables' parts in the index, where on
  # the original scale a variable of large units (a coefficient per unit
  # of it) looks like zero however often it is selected.
  ci <- confint.sindex_boot(x, level = level, type = type,
                            standardized = standardized)
  co <- if (standardized) fit$beta else fit$coefficients
  names(co) <- names(fit$coefficients)
  p <- length(co)
  sparse <- fit$method != "sim"
  if (sparse && all(par("mfrow") == c(1L, 1L))) {
    op <- par(mfrow = c(1L, 2L))
    on.exit(par(op), add = TRUE)
  }
  op2 <- par(mar = pmax(par("mar"), c(5.1, max(4.1, 0.6 * max(nchar(names(co))) + 1.5),
                                      4.1, 1.1)))
  on.exit(par(op2), add = TRUE)
  pos <- rev(seq_len(p))
  plot(range(ci, co, 0, na.rm = TRUE), c(0.5, p + 0.5), type = "n", yaxt = "n",
       xlab = paste0("coefficient (", if (standardized) "standardised" else
                       "original", " scale)"), ylab = "",
       main = paste0("Direction, ", format(100 * level), "% intervals"), ...)
  graphics::abline(v = 0, col = "grey60")
  segments(ci[, 1L], pos, ci[, 2L], pos, lwd = 2, col = "steelblue")
  points(co, pos, pch = ifelse(co != 0, 19, 1))
  axis(2, at = pos, labels = names(co), las = 1, cex.axis = 0.8)
  if (sparse) {
    freq <- colMeans(x$selected[ok, , drop = FALSE])
    plot(c(0, 1), c(0.5, p + 0.5), type = "n", yaxt = "n",
         xlab = "share of replicates selecting", ylab = "",
         main = "Selection frequency")
    graphics::rect(0, pos - 0.35, freq, pos + 0.35, col = "grey70", border = NA)
    axis(2, at = pos, labels = names(co), las = 1, cex.axis = 0.8)
  }
  invisible(x)
}
