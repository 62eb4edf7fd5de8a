# zembo/bash: bash, dash and the core utilities (all already in the base).
packages=(bash coreutils)
