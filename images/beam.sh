# zembo/beam: the Erlang virtual machine with Erlang (escript) and Elixir.
packages=(erlang-nox elixir)
