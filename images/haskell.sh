# zembo/haskell: the Glasgow Haskell Compiler with its boot libraries.
packages=(ghc)
