// Implemented with its module.
