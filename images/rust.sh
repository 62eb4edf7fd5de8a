# zembo/rust: rustc with its standard library (no cargo).
packages=(rustc)
