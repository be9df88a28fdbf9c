// Anchor for the support library; helpers live in their own files here.
