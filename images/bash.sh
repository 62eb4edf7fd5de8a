# zembo/bash: bash and the core utilities (both already in the base).
packages=(bash coreutils)
