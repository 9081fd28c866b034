# Speed control under a scripted clock, and streams coded with it.
pellix_add_test(test_speedcontrol
    pipeline/pipeline_util.cpp
    speed/test_speedcontrol.cpp
)
pellix_label_cases(test_speedcontrol "(frame_threads|FinishedPicture)( |$)" threads)
