# All the benchmarks against the peers in one run, from the package root:
#
#   Rscript bench/run.R [--quick] [--install] [--only=lasso,index,scaling]
#
# --quick    a smoke run: small sizes, one repetition (about a minute);
# --install  (re)install the package from this tree into build/rlib first
#            (it is installed there anyway when build/rlib has none);
# --only=    run some sections only.
# The sections: the weighted lasso against glmnet and lars (peers-lasso.R),
# the single-index fit against MAVE and np (peers-index.R; one fresh R
# process per fit, for its peak memory), and the growth of one iteration
# and of its steps with n and p (scaling.R); then a table of ratios.  The
# full run takes a few minutes (five and a half on one AMD EPYC core).  The
# machine, BLAS and LAPACK come first; the closing table is also written to
# build/bench/latest.md.  A missing peer is skipped with a note;
# bench/install-peers.R installs the peers.
local({
  file_arg <- grep("^--file=", commandArgs(FALSE), value = TRUE)
  here <- dirname(sub("^--file=", "", file_arg[1L]))
  for (f in c("common.R", "peers-lasso.R", "peers-index.R", "scaling.R"))
    sys.source(file.path(here, f), envir = globalenv())
})

args <- commandArgs(TRUE)
quick <- "--quick" %in% args
only <- sub("^--only=", "", grep("^--only=", args, value = TRUE))
sections <- c("lasso", "index", "scaling")
if (length(only)) sections <- strsplit(only, ",", fixed = TRUE)[[1L]]
unknown <- setdiff(args, c("--quick", "--install", grep("^--only=", args, value = TRUE)))
if (length(unknown) || !all(sections %in% c("lasso", "index", "scaling")))
  stop("usage: Rscript bench/run.R [--quick] [--install] [--only=lasso,index,scaling]")

# At most 4 threads for any threaded BLAS or OpenMP code (the compiled code
# of this package and of the peers is serial).
for (v in c("OMP_NUM_THREADS", "OPENBLAS_NUM_THREADS", "MKL_NUM_THREADS"))
  if (!nzchar(Sys.getenv(v))) do.call(Sys.setenv, stats::setNames(list("4"), v))

started <- now()
invisible(use_sparseindex(install = "--install" %in% args))
info <- machine_info()
info[["threads"]] <- sprintf("OMP_NUM_THREADS=%s, OPENBLAS_NUM_THREADS=%s",
                             Sys.getenv("OMP_NUM_THREADS"), Sys.getenv("OPENBLAS_NUM_THREADS"))
cat("sparseindex benchmarks", if (quick) "(quick run)", "\n\n")
print_info(info)
peers <- c("glmnet", "lars", "MAVE", "np")
cat("peers: ", paste(vapply(peers, function(p) if (has_pkg(p))
  sprintf("%s %s", p, utils::packageVersion(p)) else sprintf("%s (not installed)", p),
  ""), collapse = ", "), "\n", sep = "")

res <- list()
if ("lasso" %in% sections) res$lasso <- show_lasso(bench_lasso(quick))
if ("index" %in% sections) res$index <- show_index(bench_index(quick))
if ("scaling" %in% sections) res$scaling <- show_scaling(bench_scaling(quick))

# ---- Ratios ------------------------------------------------------------------
# speedup = peer time / our time: above 1, sparseindex is faster.

lasso_ratios <- function(lr) {
  rows <- list()
  for (task in c("level", "path")) {
    df <- lr[[task]]
    ours <- df[grepl("^sparseindex", df$solver), ]
    peers <- df[!grepl("^sparseindex", df$solver), ]
    for (i in seq_len(nrow(peers))) {
      o <- ours[ours$p == peers$p[i], ]
      rows[[length(rows) + 1L]] <- data.frame(
        task = if (task == "level") "one level" else "whole path",
        n = peers$n[i], p = peers$p[i], peer = sub(" .*", "", peers$solver[i]),
        ours_ms = o$ms, peer_ms = peers$ms[i], speedup = peers$ms[i] / o$ms,
        max_diff = peers$max_diff[i], ours_kkt = o$kkt, peer_kkt = peers$kkt[i])
    }
  }
  do.call(rbind, rows)
}

index_ratios <- function(fits) {
  ours <- fits[fits$package == "sparseindex", ]
  peers <- fits[fits$package != "sparseindex", ]
  rows <- list()
  for (i in seq_len(nrow(peers))) {
    pr <- peers[i, ]
    row <- data.frame(n = pr$n, p = pr$p, peer = pr$method, peer_s = pr$seconds,
                      peer_deg = pr$angle, peer_mb = pr$peak_mb)
    mine <- ours[ours$n == pr$n & ours$p == pr$p, ]
    for (m in c("plix", "smave", "sim")) {
      o <- mine[mine$method == m, ]
      row[[paste0(m, "_x")]] <- if (nrow(o)) pr$seconds / o$seconds else NA_real_
      row[[paste0(m, "_deg")]] <- if (nrow(o)) o$angle else NA_real_
    }
    row$ours_mb <- if (nrow(mine)) max(mine$peak_mb) else NA_real_
    rows[[length(rows) + 1L]] <- row
  }
  do.call(rbind, rows)
}

md_table <- function(df) {
  df <- fmt_table(df)
  c(paste0("| ", paste(names(df), collapse = " | "), " |"),
    paste0("|", paste(rep("---", ncol(df)), collapse = "|"), "|"),
    apply(df, 1L, function(r) paste0("| ", paste(trimws(r), collapse = " | "), " |")))
}

old <- options(width = 200L)
ratio_lines <- character(0)
add_table <- function(df, title) {
  cat("\n", title, "\n", strrep("=", nchar(title)), "\n", sep = "")
  print(fmt_table(df), row.names = FALSE, right = TRUE)
  ratio_lines <<- c(ratio_lines, "", paste0("**", title, "**"), "", md_table(df))
}
cat("\nRATIOS: speedup = peer time / sparseindex time (above 1: sparseindex faster)\n")
if (!is.null(res$lasso) && !is.null(res$lasso$level) && any(!grepl("^sparseindex", res$lasso$level$solver)))
  add_table(lasso_ratios(res$lasso), paste0(
    "Weighted lasso, ours (wlasso0; lasso_path) vs peer: ms, speedup, ",
    "max |coefficient difference|, optimality violation / max |c|"))
if (!is.null(res$index) && any(res$index$fits$package != "sparseindex"))
  add_table(index_ratios(res$index$fits), paste0(
    "Single-index fit, sindex() vs peer: peer seconds, angle (deg) and peak MB; ",
    "speedup (_x) and angle (_deg) of each sindex method; ours_mb = largest peak of the three"))
if (!is.null(res$scaling)) {
  sh <- res$scaling$shares
  add_table(sh, "Where one iteration spends its time (% of the sum of its steps)")
}
options(old)

elapsed <- now() - started
cat(sprintf("\ntotal time %.0f s\n", elapsed))
out_dir <- file.path(bench_root(), "build", "bench")
dir.create(out_dir, recursive = TRUE, showWarnings = FALSE)
writeLines(c(sprintf("Run of `Rscript bench/run.R%s` (%.0f s):", if (quick) " --quick" else "",
                     elapsed), "",
             paste0("- ", names(info), ": ", info), ratio_lines),
           file.path(out_dir, "latest.md"))
saveRDS(list(info = info, results = res, elapsed = elapsed),
        file.path(out_dir, "latest.rds"))
cat("tables written to", file.path(out_dir, "latest.md"), "\n")
