# Makes data/sindex_sim.rda: a simulated single-index data set with a known
# sparse direction.  Run from the package root: Rscript data-raw/sindex_sim.R
set.seed(20240601)
n <- 200L
p <- 10L
beta <- c(3, -2, 1, rep(0, p - 3L)) / sqrt(14)
x <- matrix(stats::rnorm(n * p), n, p, dimnames = list(NULL, paste0("x", seq_len(p))))
u <- drop(x %*% beta)
y <- u + sin(2 * u) + stats::rnorm(n, sd = 0.3)
sindex_sim <- data.frame(y = y, x)
names(beta) <- colnames(x)
attr(sindex_sim, "beta") <- beta
save(sindex_sim, file = "data/sindex_sim.rda", compress = "xz", version = 2)
