namespace zembo_compiler {}
