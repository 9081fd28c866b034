/* Names and versions the front end prints and writes into files. */
#ifndef PELLIX_FRONTEND_VERSION_H
#define PELLIX_FRONTEND_VERSION_H

#define PELLIX_NAME         "Pellix"
#define PELLIX_VERSION      "0.21 Beta"
#define PELLIX_BIT_DEPTH    8
/* The encoder core's build number and revision as the front end reports them. */
#define QENC_CORE_NAME      "qenc"
#define QENC_CORE_BUILD     115
#define QENC_CORE_REV_NUM   0
#define QENC_CORE_REV_HASH  "pellix"

#endif
