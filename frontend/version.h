/* Names and versions the front end prints and writes into files. */
#ifndef PELLIX_FRONTEND_VERSION_H
#define PELLIX_FRONTEND_VERSION_H

#define PELLIX_NAME         "Pellix"
#define PELLIX_VERSION      "0.21 Beta"
#define PELLIX_BIT_DEPTH    8

#endif
