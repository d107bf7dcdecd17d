/* Quarn store schema upgrades for MySQL and MariaDB. */
/* Each schema version's changes follow its marker; a store is upgraded with what follows */
/* the first marker newer than its version. One-line comments only, every statement ends */
/* with ";" on its last line. */

[Version 1.0]
/* The first schema version: nothing to change. */
