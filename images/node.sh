# zembo/node: Node.js, with the TypeScript and CoffeeScript compilers.
packages=(nodejs node-typescript coffeescript)
