# Installs the shared library that src/Makevars builds.  R copies it itself
# only when it finds sources at the top of src/; this package keeps them in
# one folder per subsystem, so the copy is made here, as R makes it.
libs <- Sys.glob(paste0("*", SHLIB_EXT))
dest <- file.path(R_PACKAGE_DIR, paste0("libs", R_ARCH))
dir.create(dest, recursive = TRUE, showWarnings = FALSE)
file.copy(libs, dest, overwrite = TRUE)
if (file.exists("symbols.rds")) file.copy("symbols.rds", dest, overwrite = TRUE)
