# The choice of the penalty: the adaptive weights, the penalty path's fits
# and the criterion that picks a level, the bandwidth of the selected
# support, and the warnings a user can act on.

# The weights of the adaptive lasso.  They come from a first, plain lasso
# path: its fit of smallest leave-one-out error keeps the variables that
# matter with coefficients of their size and shrinks the others to or
# towards zero, which the second path then penalises in inverse proportion
# (a first unpenalised fit would give every noise variable a weight of the
# size of its noise, and let it enter with the signal).  Variables the first
# fit sets to zero stay out.  With at least half as many candidates as
# observations, wide_adaptive_weights() takes one step more.  Returns the
# weights (largest 1) and the unpenalised direction restricted to the
# variables kept.
adaptive_weights <- function(prob, beta_u) {
  if (2 * ncol(prob$x) >= sum(prob$w > 0)) return(wide_adaptive_weights(prob, beta_u))
  plain_weights(prob, beta_u)
}

# The weights from the first, plain path (see adaptive_weights()).
plain_weights <- function(prob, beta_u) {
  # The first path needs no exact scale: it starts at the zeroing level of
  # the unpenalised direction, which bounds the scale from above.
  top <- zero_level(prob, beta_u)
  fr <- default_fractions(10L)[-1L]
  wp <- walk_path(loose(prob), fr * top, beta_u)
  e <- vapply(path_loo(prob, wp$beta), `[[`, 0, "cvm")
  e[!wp$info$converged | wp$info$zero] <- NA
  k <- if (all(is.na(e))) length(fr) else which.min(e)
  om <- abs(wp$beta[, k])
  if (!any(om > 0)) om <- abs(beta_u)
  om <- om / max(om)
  list(omega = om, beta = unit(beta_u * (om > 0)))
}

# The adaptive weights with about as many candidates as observations or
# more: a second adaptive step (as the multi-step adaptive lasso of
# Buehlmann and Meier, 2008).  The errors of the link that choose the
# plain path's fit hold its direction fixed, and once the direction has
# free coefficients of the order of n they fall as it gains them (n = 150,
# p = 200: the first path's choice kept 72 to 187 variables), so its
# weights let most noise variables in, and the penalised path entered with
# 5 to 8 of them at once (the entry of a unit direction is abrupt: near the
# penalty scale the whole direction is rebuilt, and every variable of a
# similar weight enters together).  So the path with those weights is
# walked once, its fit chosen as the default fit's is (choose_bic() on the
# winsorised errors that charge for the direction's fit), and its
# coefficients are the weights: variables it leaves out stay out, and
# those it kept with small coefficients enter last.  Where that path
# cannot be walked or nothing is chosen, the plain weights stand.
wide_adaptive_weights <- function(prob, beta_u) {
  aw <- plain_weights(prob, beta_u)
  q <- prob
  q$omega <- aw$omega
  sc <- tryCatch(penalty_scale(q, aw$beta), sparseindex_error = function(e) NULL)
  if (is.null(sc)) return(aw)
  fr <- default_fractions(ctl(prob)$nlambda, ctl(prob)$lambda_min_ratio)
  wp <- tryCatch(walk_path(loose(q), fr * sc$level, sc$beta, sc$level,
                           entry = !isTRUE(sc$fitted)),
                 sparseindex_error = function(e) NULL)
  if (is.null(wp)) return(aw)
  e <- choice_errors(path_loo(q, wp$beta, error = joint_loo), q)
  nz <- colSums(wp$beta != 0)
  k <- choose_bic(e, nz, wp$info$converged & !wp$info$zero, sum(prob$w), ncol(prob$x))
  if (is.na(k)) return(aw)
  om <- abs(wp$beta[, k])
  om <- om / max(om)
  list(omega = om, beta = unit(beta_u * (om > 0)))
}

# The path of a problem from its unpenalised direction beta_u: the adaptive
# weights, the penalty scale (unless absolute `levels` are given) and the
# fits at the penalty fractions, each started from the one before, with
# their relaxed refits.  `start`: a direction the fits start from instead
# (through entry_direction(), as the first fits of a path do), with
# `fractions` the one fraction asked for: the replicates of a bootstrap
# start at their level from the fitted direction, which lies within the
# sampling error of theirs, instead of walking down the path to it.
path_fits <- function(prob, beta_u, fractions, adaptive, relax, levels = NULL,
                      level_max = Inf, walk_tol = prob$tol, start = NULL) {
  if (adaptive) {
    aw <- adaptive_weights(prob, beta_u)
    prob$omega <- aw$omega
    beta_u <- aw$beta
  }
  entry <- TRUE
  if (is.null(levels)) {
    sc <- penalty_scale(prob, beta_u)
    levels <- fractions * sc$level
    lmax <- sc$level
    warm <- sc$beta
    # The path goes on from the fit at the lower end of the scale's bracket.
    entry <- !isTRUE(sc$fitted)
  } else {
    # Given levels (those of another fit of the same data, as in the folds
    # of a cross-validation): at and above that fit's scale the fit is zero,
    # as it is there.
    lmax <- level_max
    warm <- beta_u
  }
  if (!is.null(start)) {
    warm <- start
    entry <- TRUE
  }
  wp <- walk_path(loose(prob, walk_tol), levels, warm, lmax, relax = relax,
                  entry = entry)
  c(wp, list(levels = levels, level_max = lmax, omega = prob$omega,
             prob = prob, fraction = fractions))
}

# The choice along a path by an information criterion on the leave-one-out
# errors of the whole fit (joint_loo(): the link's errors with the
# direction's own fit to the same observations charged for through the hat
# matrix of the linearised fit):
#   n log(MSE) + (log(n) - 2) k + 2 gamma log(choose(p, k)),
# k the number of selected variables, n the sum of the weights.  A
# leave-one-out error is about RSS / n (1 + 2 df / n), so n log of it
# already charges 2 for each degree of freedom, the AIC's charge; log(n) - 2
# more per variable makes that the BIC's, log(n), for the direction's
# coefficients (where the direction is well determined this is the former
# criterion, n log of the link's errors plus log(n) k, up to a constant).
# The errors
# of the link alone hold the direction fixed; once it has about as many free
# coefficients as observations it interpolates them, those errors fall
# towards 0 and no charge per variable outweighs n log of them (n = 150,
# p = 200: from 0.05 with 4 variables to 0.0003 with 130).  The joint errors
# rise instead, and reach infinity where the fit interpolates.  The last
# term is the extended BIC of Chen and Chen (2008), which charges for
# searching among the choose(p, k) supports of size k.  With p < n, gamma =
# max(0, 1 - log(n) / (2 log(p))), the smallest value at which it selects
# consistently with p growing as a power of n: 0 while p <= sqrt(n) (the
# plain BIC), about 1/2 near p = n.  With p >= n, gamma = 1, their choice
# for p >> n: at half that charge one replication in ten of a p = 200,
# n = 150 design kept 30 to 40 variables.
choose_bic <- function(cvm, nz, usable, nobs, p = max(nz)) {
  gamma <- if (p >= nobs) 1 else if (p > 1) max(0, 1 - log(nobs) / (2 * log(p))) else 0
  bic <- nobs * log(cvm) + max(log(nobs) - 2, 0) * nz + 2 * gamma * lchoose(p, nz)
  bic[!usable | !is.finite(bic)] <- NA
  if (all(is.na(bic))) NA_integer_ else which.min(bic)
}

# The errors that choose_bic() compares, from the leave-one-out errors `cv`
# of the fits along a path (a list as path_loo() returns): per fit the
# weighted mean of the squared errors with those above their weighted 95%
# quantile set to it, as the one-standard-error rule of cv.sindex() does.
# An observation isolated at an end of the index is predicted by a line
# extrapolated from neighbours several bandwidths away, and on a steep link
# its one error can be thousands of times the others' (a cubic link, n =
# 150, p = 200: 34500 against a 95% quantile of 0.2, on the standardised
# response), so that the means along the path jump by factors of 100 with
# which of the sparse fits leaves one observation out there, and the
# criterion takes a dense fit that happens to bring it in (21 variables
# where four is the truth).  Winsorised, such an observation still counts,
# as the largest of the ordinary errors.  A fit that interpolates an
# observation (an infinite mean) keeps it: it is not a candidate.  This
# is done where there are at least half as many candidate variables as
# observations (`prob`'s p and positive weights), where a sparse fit that
# leaves such an observation out competes with dense ones that can bend
# the index to bring it in; with fewer, the plain means are kept (the
# winsorised ones chose other supports in 1 to 6 of 20 replications of
# each design of bench/selection.R, exact as often in all, without a
# gain in the direction).
choice_errors <- function(cv, prob) {
  w <- prob$w
  if (2 * ncol(prob$x) < sum(w > 0)) return(vapply(cv, `[[`, 0, "cvm"))
  vapply(cv, function(e) {
    if (!is.finite(e$cvm) || is.null(e$e2)) return(e$cvm)
    v <- e$e2
    ok <- is.finite(v) & w > 0
    if (!any(ok)) return(e$cvm)
    weighted_error(pmin(v, weighted_quantile(v[ok], w[ok], 0.95)), w)$cvm
  }, 0)
}

# The warnings of a chosen sparse fit with k of p variables on n
# observations that a user can act on: more than half of min(n, p)
# variables, when there are at least half as many candidates as
# observations (so many free coefficients can fit the noise of as many
# observations; with fewer candidates, keeping most of them is ordinary);
# or, when the lasso chooses among `candidates` >= n - 1 variables (all p,
# or those the adaptive weights keep), a choice at the smallest penalty of
# the grid (`at_edge`, the fraction `fraction`), where the unpenalised fit
# is not determined and the best penalty may lie beyond the grid.  With
# fewer candidates the fit at the edge is determined, and the choice of the
# least penalty on a support the whole path keeps is ordinary.
selection_warning <- function(who, k, n, p, at_edge, fraction, candidates = p) {
  if (k > min(n, p) / 2 && 2 * p >= n)
    warning(who, ": the chosen fit keeps ", k, " of ", p, " variables, more ",
            "than half of min(n, p) = ", min(n, p), ": a direction with so many ",
            "free coefficients can fit the noise of ", n, " observations; ",
            "compare the fits of cv.sindex() or give a larger `penalty`",
            call. = FALSE)
  else if (at_edge && candidates >= n - 1L)
    warning(who, ": the chosen penalty is the smallest of the grid (",
            signif(fraction, 3), ") with p = ", p, " predictors for n = ", n,
            " observations, where the unpenalised fit is not determined; ",
            "the best penalty may lie beyond it: check with cv.sindex() or ",
            "give `penalty`", call. = FALSE)
  invisible(NULL)
}

# The penalised fit: the path down to the requested fractions.  `penalty`
# NULL walks the default path and chooses its level by choose_bic(); one
# fraction walks the default path down to it; several give the whole path.
# With `h_free` (no bandwidth given) a single fit and its path then share
# the bandwidth that shared_bandwidth() settles on.
penalised_fit <- function(prob, beta_u, penalty, adaptive, relax,
                          h_free = FALSE, start = NULL) {
  fr_default <- default_fractions(ctl(prob)$nlambda, ctl(prob)$lambda_min_ratio)
  if (length(penalty) != 1L) start <- NULL
  fr <- if (is.null(penalty)) fr_default
        else if (!is.null(start)) penalty
        else if (length(penalty) == 1L) c(fr_default[fr_default > penalty], penalty)
        else sort(unique(penalty), decreasing = TRUE)
  # A path asked for is walked at `tol`; a path walked only to choose one
  # fit from is walked loosely, and the fit chosen finished at `tol`.
  one <- length(penalty) <= 1L
  wp <- path_fits(prob, beta_u, fr, adaptive, relax,
                  walk_tol = if (one) ctl(prob)$choice_tol else prob$tol,
                  start = start)
  prob <- wp$prob
  # The errors along the path choose the level of a default fit; at a given
  # fraction they are only a record of the path, which the replicates of a
  # bootstrap do without (path_errors = FALSE).
  errors <- is.null(penalty) || !one || ctl(prob)$path_errors
  if (errors) {
    cv <- path_loo(prob, wp$relaxed, error = joint_loo)
    cvm <- vapply(cv, `[[`, 0, "cvm")
    cvsd <- vapply(cv, `[[`, 0, "cvsd")
  } else cvm <- cvsd <- rep(NA_real_, length(fr))
  nz <- colSums(wp$relaxed != 0)
  usable <- wp$info$converged
  k <- if (is.null(penalty)) {
    ch <- choose_bic(choice_errors(cv, prob), nz, usable, sum(prob$w), ncol(prob$x))
    if (is.na(ch)) length(fr) else ch
  } else length(fr)
  if (is.null(penalty)) {
    selection_warning("sindex", nz[[k]], sum(prob$w > 0), ncol(prob$x),
                      k == length(fr), fr[k], candidates = sum(prob$omega > 0))
    first <- which(nz > 0)[1L]
    better <- which(nz > 0 & is.finite(cvm) & cvm < cvm[k])
    if (nz[[k]] == 0 && !is.na(first) && nz[[first]] > sum(prob$w > 0) / 2)
      warning("sindex: the constant model is chosen because the path is dense ",
              "from its first fit (", nz[[first]], " variables at fraction ",
              signif(fr[first], 3), "), whose direction fits the noise: the ",
              "start direction may be poor (an even link, say); give `init` ",
              "or try cv.sindex()", call. = FALSE)
    else if (nz[[k]] == 0 && length(better))
      warning("sindex: the constant model is chosen, although the fit with ",
              nz[[better[1L]]], " variables (fraction ", signif(fr[better[1L]], 3),
              ") has a smaller leave-one-out error; the charge for its ",
              "variables outweighed the gain. Compare with cv.sindex(), or ",
              "give that `penalty`", call. = FALSE)
  }
  if (one && prob$tol < ctl(prob)$choice_tol) {
    wp <- finish_level(prob, wp, k, relax)
    if (errors) {
      e <- joint_loo(prob, wp$relaxed[, k])
      cvm[k] <- e$cvm
      cvsd[k] <- e$cvsd
    }
  }
  path <- list(fraction = fr, level = wp$levels, beta = wp$beta,
               relaxed = wp$relaxed, relax = relax, info = wp$info,
               cvm = report_errors(cvm, prob$yscale),
               cvsd = report_errors(cvsd, prob$yscale), chosen = k, level_max = wp$level_max,
               omega = prob$omega, h = prob$h)
  fit <- wp$rfits[[k]]
  out <- list(fit = fit, beta = fit$beta, path = path, penalty = fr[k], prob = prob)
  if (h_free && one) out <- shared_bandwidth(out, beta_u, penalty, adaptive, relax)
  out
}

# The bandwidth that the path of a sparse fit and the fit itself share.  The
# path is first walked at the bandwidth chosen for the unpenalised direction
# on all p variables; the variables selected there may call for another,
# which support_bandwidth() chooses for their support.  A bandwidth is
# absolute on the index, and the index of a sparse direction can spread far
# more or less than that of the unpenalised one: with correlated predictors
# the spread of x b is sqrt(b' R b), R their correlation matrix, anywhere
# between the square roots of its smallest and largest eigenvalues (on
# longley a factor of about 200).  A bandwidth fitted to one direction can
# then be many times too small for the others; the local lines of every
# sparse level fit the noise, their leave-one-out errors are about those of
# the constant model, and the choice is (nearly) empty.  So when the
# support's bandwidth is more than `near` (2) times off the path's -- more
# than a step of the grids these errors choose from, which they cannot tell
# apart -- the path is walked again at the support's bandwidth, from the
# same unpenalised direction, the adaptive weights, the penalty scale and
# the level all found again there; and so on until the support's bandwidth
# is within that factor of a bandwidth already walked, or three paths have
# been walked.  The fit is the level chosen on the last path kept, at its
# bandwidth: the path and the fit share one (`path$h`, the fit's `h`).  When
# the choice is the constant model, the best non-empty level by the same
# criterion asks for its bandwidth in the same way; the constant model
# stands when the path walked there chooses it too.  `path$h_walked` lists
# the bandwidths walked, in order.
shared_bandwidth <- function(res, beta_u, penalty, adaptive, relax,
                             max_walks = 3L, near = 2) {
  walked <- res$prob$h
  repeat {
    path <- res$path
    prob <- res$prob
    zero <- path$info$zero
    k <- path$chosen
    if (zero[k]) {
      # A given fraction is not chosen; without a non-empty level there is
      # no support to ask.
      if (!is.null(penalty)) break
      k <- choose_bic(path$cvm, colSums(path$relaxed != 0),
                      path$info$converged & !zero, sum(prob$w))
      if (is.na(k)) break
    }
    fit_k <- if (k == path$chosen) res$fit else
      list(beta = path$relaxed[, k], zero = FALSE, converged = path$info$converged[k])
    sb <- support_bandwidth(prob, path$beta[, k], path$level[k], relax, fit_k)
    if (any(abs(log(sb$h / walked)) < log(near)) || length(walked) >= max_walks)
      break
    # The new path starts as the first did, from the unpenalised direction
    # with unit penalty weights (the adaptive ones are found again).
    q <- prob
    q$h <- sb$h
    q$omega <- rep(1, ncol(q$x))
    again <- tryCatch(penalised_fit(q, beta_u, penalty, adaptive, relax),
                      sparseindex_error = function(e) NULL)
    if (is.null(again)) break
    walked <- c(walked, sb$h)
    # A constant model again: nothing is gained by the other bandwidth.
    if (zero[path$chosen] && again$path$info$zero[again$path$chosen]) break
    res <- again
  }
  res$path$h_walked <- walked
  res
}

# The bandwidth that suits the variables a path selected (shared_bandwidth()
# walks the path again there when it is far from the path's own): among
# 0.5 to 32 times Silverman's rule at the selected index (and the
# bandwidth of the selection itself), the one at which the fit on the
# selected support -- its relaxed refit, or the lasso at the chosen level --
# has the smallest leave-one-out error with the direction's own fit
# included (joint_loo()), the larger bandwidth among equal errors.  The
# bandwidth of the selection was chosen for the unpenalised direction on
# all p variables by errors that hold it fixed; on the k variables kept,
# the errors that charge for the k - 1 free coefficients can tell a link
# that the data support from one that bends to the noise, and at 32 times
# the rule the local lines are nearly one line (the linear index model on
# the selected variables), which the choice falls back to when the data
# support nothing more curved.  `beta` is the penalised direction at
# `level`, `fit` the fit at the bandwidth of the selection.  The candidates
# are fitted to 1e-4 and the chosen one finished at the problem's `tol`;
# choose_bandwidth() searches them from the bandwidth of the selection.
support_bandwidth <- function(prob, beta, level, relax, fit) {
  refit <- function(q, b) tryCatch(
    if (relax) relaxed_fit(q, b) else fit_level(q, level, b),
    sparseindex_error = function(e) NULL)
  usable <- function(r) !is.null(r) && !isTRUE(r$zero) && isTRUE(r$converged)
  cc <- ctl(prob)
  h0 <- default_h(prob, beta)
  # The first candidate is the bandwidth of the selection, where the fit is
  # at hand; the search descends from it and from the rule at the selected
  # index.
  hs <- c(prob$h, if (is.finite(h0) && h0 > 0) bandwidth_grid(h0, cc$h_mult))
  starts <- unique(c(1L, if (length(hs) > 1L) 1L + nearest_candidate(hs[-1L], h0)))
  at <- function(hj) {
    q <- prob
    q$h <- hj
    q
  }
  if (!joint_needed(prob, beta)) {
    # Few free coefficients for the observations: the errors of the direction's
    # own fit add under 2% (joint_loo() returns those of the link), and a
    # direction refitted at each candidate would move by less than the errors
    # can tell apart.  The candidates are compared at `beta`, as in a single
    # pass of the engine each, and only the chosen one is refitted.
    j <- choose_bandwidth(hs, function(j) loo_error(at(hs[j]), fit$beta)$cvm,
                          start = starts, search = bandwidth_search(prob))$j
    if (j == 1L) return(list(h = prob$h, fit = fit))
    r <- refit(at(hs[j]), fit$beta)
    if (!usable(r)) return(list(h = prob$h, fit = fit))
    return(list(h = hs[j], fit = r))
  }
  fits <- vector("list", length(hs))
  j <- choose_bandwidth(hs, function(j) {
    q <- at(hs[j])
    r <- if (j == 1L) fit else refit(loose(q), beta)
    if (!usable(r)) return(Inf)
    fits[[j]] <<- r
    joint_loo(q, r$beta)$cvm
  }, start = starts, search = bandwidth_search(prob, costly = TRUE))$j
  if (j == 1L) return(list(h = prob$h, fit = fit))
  q <- at(hs[j])
  r <- if (prob$tol < cc$choice_tol) refit(q, fits[[j]]$beta) else fits[[j]]
  if (!usable(r)) return(list(h = prob$h, fit = fit))
  list(h = hs[j], fit = r)
}

# Says that a fit is the constant model.  At penalty fraction 1 that is the
# fit by definition, and at any level it can be what the data support; but
# where a linear fit of y on the predictors already explains more than half
# of the spread (adjusted R-squared, so that many predictors on noise do not
# count), a constant model discards a signal that any index would keep, and
# it is a warning, not a message.
zero_fit_condition <- function(penalty, prob) {
  head <- paste0("sindex: at penalty ", signif(penalty, 4), " the direction ",
                 "is zero: the fit is the constant model (the weighted mean of y)")
  r2 <- if (isTRUE(penalty < 1)) linear_r2(prob$x, prob$y, prob$w) else NA_real_
  if (isTRUE(r2 > 0.5))
    warning(head, ", although a linear fit explains ", round(100 * r2),
            "% of the variance of y (adjusted R-squared); give a smaller ",
            "`penalty`", if (nrow(prob$x) > 500L) " or `tune_rows = Inf`",
            call. = FALSE)
  else message(head)
}

# The adjusted R-squared of the weighted least-squares fit of y on x with an
# intercept; NA when there are too few observations with positive weight
# for it (or the fit is singular).
linear_r2 <- function(x, y, w) {
  pos <- w > 0
  n <- sum(pos); p <- ncol(x)
  if (n <= p + 1L) return(NA_real_)
  sw <- sqrt(w[pos])
  fit <- tryCatch(stats::lm.wfit(cbind(1, x[pos, , drop = FALSE]), y[pos], w[pos]),
                  error = function(e) NULL)
  if (is.null(fit) || fit$rank < p + 1L) return(NA_real_)
  ybar <- sum(w[pos] * y[pos]) / sum(w[pos])
  tss <- sum((sw * (y[pos] - ybar))^2)
  rss <- sum((sw * fit$residuals)^2)
  if (!(tss > 0)) return(NA_real_)
  1 - (rss / (n - p - 1)) / (tss / (n - 1))
}
