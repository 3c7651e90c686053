// Writes the video file that stands in for a camera in the camera tests:
// Motion-JPEG in AVI by OpenCV's own encoder, WIDTH x HEIGHT, the left half
// red and the right half blue, so a turned or grey result can be told apart.
// Usage: make_test_video PATH WIDTH HEIGHT
#include <opencv2/core.hpp>
#include <opencv2/videoio.hpp>

#include <cstdio>
#include <cstdlib>

int main(int argc, char** argv) {
    if (argc != 4) {
        std::fprintf(stderr, "usage: %s PATH WIDTH HEIGHT\n", argv[0]);
        return 2;
    }
    const int width = std::atoi(argv[2]);
    const int height = std::atoi(argv[3]);
    cv::Mat picture(height, width, CV_8UC3, cv::Scalar(0, 0, 255));
    picture(cv::Rect(width / 2, 0, width - width / 2, height)).setTo(cv::Scalar(255, 0, 0));
    cv::VideoWriter writer(argv[1], cv::CAP_OPENCV_MJPEG, cv::VideoWriter::fourcc('M', 'J', 'P', 'G'), 10,
                           cv::Size(width, height));
    if (!writer.isOpened()) return 1;
    for (int i = 0; i < 10; ++i) writer.write(picture);
    return 0;
}
