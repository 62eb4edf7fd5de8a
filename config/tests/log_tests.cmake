# logging facility tests
