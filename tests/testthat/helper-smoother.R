# The smoother matrix of a fit's link at its training index, column by
# column: the link is linear in the response, so column j is the link
# fitted to the j-th unit vector (through local_linear(), the public
# smoother, not the package's own trace sums).  Its residual degrees of
# freedom nu = m - 2 tr(L) + sum_i w_i sum_j L_ij^2 / w_j over the m
# observations of positive weight.
brute_smoother <- function(fit) {
  u <- fit$index
  n <- length(u)
  w <- fit$weights %||% rep(1, n)
  L <- vapply(seq_len(n), function(j)
    local_linear(u, replace(double(n), j, 1), h = fit$h, weights = w,
                 extrapolate = FALSE)$level, double(n))
  pos <- w > 0
  inv <- ifelse(pos, 1 / w, 0)
  nu <- sum(pos) - 2 * sum(diag(L)[pos]) + sum((w * rowSums(L^2 * rep(inv, each = n)))[pos])
  list(L = L, df = nu, sigma = sqrt(sum((w * fit$residuals^2)[pos]) / nu))
}
`%||%` <- function(a, b) if (is.null(a)) b else a
