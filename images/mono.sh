# zembo/mono: the Mono C# compiler and runtime.
packages=(mono-mcs mono-runtime)
