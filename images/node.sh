# zembo/node: Node.js.
packages=(nodejs)
